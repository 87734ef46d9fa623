#pragma once
// The one connection-string builder of the tests and their helper processes.

#include "db/ConnectionString.h"

#include <QString>

// The program's connection string for a data source and a password, each
// quoted where it must be so that it stays one value.
inline QString JetConnectionString(const QString& dataSource, const QString& password)
{
    return QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=") + QuoteConnectionValue(dataSource) +
           QStringLiteral(";Jet OLEDB:Database Password=") + QuoteConnectionValue(password);
}

// The lock wait, in ms, that a test hands the helper processes it starts.
inline constexpr char kLockWaitEnv[] = "JETDB_TEST_LOCK_WAIT_MS";
