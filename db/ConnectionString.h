#pragma once
// The provider connection string: ";"-separated key=value pairs.

#include <QString>

struct ConnectionProperties {
    QString provider;    // Microsoft.Jet.OLEDB.4.0, or kServerProvider
    QString dataSource;  // the file as written, "\" still in it; a server's libpq connection string
    QString password;    // empty means an unencrypted file; a server's, when its string has none
};

// The provider of a PostgreSQL server, whose data source is a libpq
// connection string or URI.
inline const QString kServerProvider = QStringLiteral("PostgreSQL");
bool IsServer(const ConnectionProperties& props);

// Parses a connection string. Keys match without regard to letter case; a
// value may be quoted with " or ' (a doubled quote inside stands for one);
// unquoted values are trimmed. Throws EDatabaseError on a malformed string,
// an unknown or repeated key, a missing or foreign provider or a missing data
// source; the message never repeats the password.
ConnectionProperties ParseConnectionString(const QString& text);

// A value as it must be written so that it stays one value: unchanged when it
// is plain, otherwise quoted. Plain means no ";" or quote in it and no
// leading or trailing white space.
QString QuoteConnectionValue(const QString& value);

// The data source as a path of this platform: "\" is a directory separator.
QString LocalPath(const QString& dataSource);

// LocalPath made absolute against the working directory now, the way the
// system resolves it: the folder with its links followed, the file name as
// written. A folder that cannot be resolved (missing) is joined as it is, so
// the file is still the one a relative open would reach. Messages then say
// which folder they mean.
QString FilePath(const QString& dataSource);
