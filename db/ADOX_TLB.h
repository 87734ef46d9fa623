#pragma once
// The catalog that creates database files.

#include "db/ADODB.h"

#include <QString>
#include <memory>

namespace ADOX_TLB {

inline const QString CLASS_Catalog = QStringLiteral("{00000602-0000-0010-8000-00AA006D2EA4}");
inline const QString IID_Catalog = QStringLiteral("{00000603-0000-0010-8000-00AA006D2EA4}");

// The catalog interface. Create makes a new, empty database file at the
// connection string's data source, keyed with its password, and returns an
// open connection to it. It never touches an existing path, and leaves no
// file behind when it fails.
class Catalog {
public:
    std::unique_ptr<TADOConnection> Create(const QString& connectionString);
};

class CoCatalog {
public:
    // Throws EOleSysError ("<reason>, ClassID: {...}") when the engine cannot
    // encrypt, since a password-protected file must never be written plain.
    static std::unique_ptr<Catalog> Create();
};

}  // namespace ADOX_TLB
