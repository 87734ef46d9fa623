/*
 * Picks the engine for a connection: IsServer() decides from the properties, and the call goes on
 * to the server's function or the file's, with no state kept here.
 */
#include "db/Engines.h"

namespace jetdb::engines {

std::unique_ptr<seam::Link> Open(const ConnectionProperties& props, Access access, WorkerProperties again)
{
    // A server link is opened with neither `access` nor `again`.
    if (IsServer(props)) return OpenServer(props);
    return OpenFile(props, access, std::move(again));
}

std::unique_ptr<data::Worker<seam::Recovered>> Recover(const ConnectionProperties& props, Access access,
                                                        std::function<void()> done)
{
    if (IsServer(props)) return nullptr;
    return RecoverFile(props, access, std::move(done));
}

QString KeptDataSource(const ConnectionProperties& props)
{
    return IsServer(props) ? ServerStringWithoutPassword(props.dataSource) : props.dataSource;
}

}  // namespace jetdb::engines
