/*
 * Turns a connection string into a new database file held by an adopted connection, once the
 * engine has proved able to encrypt.
 */
#include "db/ADOX_TLB.h"

#include "db/ConnectionString.h"
#include "db/Engines.h"

namespace ADOX_TLB {

std::unique_ptr<TADOConnection> Catalog::Create(const QString& connectionString)
{
    // A malformed string throws here, before any file is made.
    const ConnectionProperties props = ParseConnectionString(connectionString);
    auto connection = std::make_unique<TADOConnection>();
    // The lambda borrows props by reference, so it must not outlive this call.
    connection->Adopt([&](TADOConnection::WorkerProperties again) { return jetdb::engines::CreateFile(props, std::move(again)); },
                      connectionString);
    return connection;
}

std::unique_ptr<Catalog> CoCatalog::Create()
{
    if (!jetdb::engines::CanEncrypt())
        throw EOleSysError(QStringLiteral("クラスが登録されていません (このエンジンは暗号化に対応していません)"), CLASS_Catalog);
    return std::make_unique<Catalog>();
}

}  // namespace ADOX_TLB
