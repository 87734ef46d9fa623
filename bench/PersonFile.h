#pragma once
// The benchmark's database files and the raw engine it is measured against.

#include <QString>
#include <cstdint>
#include <string>

struct sqlite3;

namespace bench {

// The password every benchmark file is keyed with; the program reads it from
// its settings file, the baseline passes it to the engine itself.
inline const QString kPassword = QStringLiteral("482");

// A keyed file with the program's PERSON table (made through the layer, so
// the schema is exactly the program's) holding `rows` rows of Japanese names
// and addresses, ID 1..rows in rowid order. Made once and kept in `cacheDir`
// under a name that carries the row count; later calls return it at once.
QString PersonFile(const QString& cacheDir, int rows);

// The same table with every row of even ID deleted (rows / 2 left), as a
// table looks after years of deletes: its keys are no longer one range.
QString SparsePersonFile(const QString& cacheDir, int rows);

// The raw key of a keyed file, in the form sqlite3_key takes it
// ("x'<key><salt>'"), derived from the password as the engine derives it for
// a file of the current generation.
QString RawKeyOf(const QString& path, const QString& password);

// The name and address of the row with this ID, as stored in the files.
std::string NameOf(int id);
std::string AddressOf(int id);

// Average bytes of a row's values as stored: the 32-bit ID plus the UTF-8
// of name and address.
double DataBytesPerRow(int rows);

// The engine itself: one keyed connection, no layer in between.
class Raw {
public:
    // `key` is handed to sqlite3_key as it is: a password or a raw key; an
    // empty one opens a file without a password.
    Raw(const QString& path, const QString& key);
    ~Raw();
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    sqlite3* db() const { return m_db; }
    void Exec(const char* sql);
    int64_t Int(const char* sql);  // first column of the first row

private:
    sqlite3* m_db = nullptr;
};

// Throws std::runtime_error with the engine's message when rc is not OK.
void Check(sqlite3* db, int rc, const char* what);

}  // namespace bench
