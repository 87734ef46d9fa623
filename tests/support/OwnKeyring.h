#pragma once
// A session keyring of the process's own, so that tests see neither each
// other's kept keys nor the user's, and the processes they start share it.

#include <QByteArray>
#include <QString>

// Joins a new, empty session keyring; does nothing where there is no keyring.
void JoinOwnKeyring();

// Drops every key kept so far: this process's and those in its session
// keyring, so the next open derives its key.
void DropKeptKeys();

// Puts `key` (the file's 32-byte key) in the session keyring under the name
// the program keeps it for the file with this salt and password, with the
// program's timeout and permissions: the file then opens as after a restart
// of a program that had opened it, with no key derivation. Does nothing where
// there is no keyring.
void PlantKeptKey(const QByteArray& salt, const QString& password, const QByteArray& key);
