#include "db/Engines.h"

#include "db/postgres/Server.h"
#include "db/postgres/ServerLink.h"
#include "db/sqlcipher/Engine.h"
#include "db/sqlcipher/FileLink.h"

namespace jetdb::engines {

std::unique_ptr<seam::Link> Open(const ConnectionProperties& props, Access access, WorkerProperties again)
{
    if (IsServer(props)) return seam::ServerLink(props);
    const auto mode = access == Access::ReadOnly    ? engine::OpenMode::ReadOnly
                      : access == Access::ReadWrite ? engine::OpenMode::ReadWrite
                                                    : engine::OpenMode::ReadWriteOrReadOnly;
    return engine::FileLink(engine::Database::Open(props, mode), std::move(again));
}

std::unique_ptr<seam::Link> CreateFile(const ConnectionProperties& props, WorkerProperties again)
{
    return engine::FileLink(engine::Database::Create(props), std::move(again));
}

bool CanEncrypt() { return engine::Database::CanEncrypt(); }

QString KeptDataSource(const ConnectionProperties& props)
{
    return IsServer(props) ? pg::WithoutPassword(props.dataSource) : props.dataSource;
}

}  // namespace jetdb::engines
