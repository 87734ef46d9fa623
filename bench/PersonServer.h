#pragma once
// The benchmark's PostgreSQL server and the PERSON tables on it.

#include <QString>

namespace jetdb::test {
class PgServer;
}

namespace bench {

// One server for the whole run, started on first use: a cluster in a
// temporary folder with fsync off (nothing to keep through a power cut),
// stopped when the process exits.
jetdb::test::PgServer& BenchServer();

// Fills the program's PERSON in `database`, made empty by a press, with
// `rows` rows of IDs 1..rows and names and addresses of the same kind and
// length as the files', in one INSERT ... SELECT; then vacuums and analyses
// it, as the server's own autovacuum would have by the time a user opens it.
void FillPerson(const QString& database, int rows);

// A copy of `database` on the same server, its table, index, trigger and
// rows the same, owned by the same role. Returns its name.
QString CopyDatabase(const QString& database);

}  // namespace bench
