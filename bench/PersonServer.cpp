#include "bench/PersonServer.h"

#include "bench/PersonFile.h"
#include "db/postgres/Server.h"
#include "support/PgServer.h"

#include <QStringList>

namespace bench {

namespace {

// Values of the files' first rows, as an SQL array literal: the rows pick
// from them by ID, so the table holds names and addresses of the files'
// kinds and lengths.
QString ArrayOf(std::string (*value)(int), int count)
{
    QStringList items;
    for (int id = 1; id <= count; ++id) {
        QString v = QString::fromStdString(value(id));
        v.replace(u'\'', QStringLiteral("''"));
        items << u'\'' + v + u'\'';
    }
    return QStringLiteral("ARRAY[%1]::text[]").arg(items.join(u','));
}

constexpr int kDistinct = 4096;

}  // namespace

jetdb::test::PgServer& BenchServer() { return *jetdb::test::PgServer::Shared(); }

void FillPerson(const QString& database, int rows)
{
    jetdb::test::PgServer& server = BenchServer();
    // A hash of the ID spreads the names over the table, as the files' do.
    server.Sql(QStringLiteral("INSERT INTO person (id, shimei, address) "
                              "SELECT g, v.names[1 + (hashint4(g) & %1)], v.addresses[1 + (hashint4(g + 7919) & %1)] "
                              "FROM generate_series(1, %2) g, (SELECT %3 AS names, %4 AS addresses) v")
                   .arg(kDistinct - 1)
                   .arg(rows)
                   .arg(ArrayOf(NameOf, kDistinct), ArrayOf(AddressOf, kDistinct)),
               database);
    server.Sql(QStringLiteral("VACUUM ANALYZE person"), database);
    if (server.Scalar(QStringLiteral("SELECT count(*) FROM person"), database).toLongLong() != rows)
        throw std::runtime_error("row count differs after filling the server's table");
}

QString CopyDatabase(const QString& database)
{
    const QString copy = database + QStringLiteral("_engine");
    // The connection the press left for the next one is a session on the
    // original; the copy needs none.
    jetdb::pg::DropIdle();
    BenchServer().Sql(QStringLiteral("CREATE DATABASE %1 TEMPLATE %2 OWNER %3").arg(copy, database, QLatin1String(jetdb::test::PgServer::kUser)),
                      QStringLiteral("postgres"));
    return copy;
}

}  // namespace bench
