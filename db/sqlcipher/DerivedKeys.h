#pragma once
// Keys derived from a password, kept for the rest of the process so that a
// second open of the same file does not pay the key derivation again.
//
// The engine turns a password into a file's key with PBKDF2 over the salt in
// the file's first 16 bytes, which is slow on purpose. The same derivation is
// done here once per (salt, password, generation) and the connection is keyed
// with the raw key, as long as the engine's own settings for the derivation
// are the ones done here; otherwise the engine gets the password. A key is kept only after it has read the file, so a wrong
// password is never kept. Kept keys live in the engine's allocator, are
// wiped before their memory is freed, are dropped at exit, and are never
// written anywhere.

#include "db/Secret.h"

#include <QString>
#include <cstddef>

struct sqlite3;

namespace jetdb::engine {

enum class Generation;

using secret::Secret;

// One connection's key: the kept one, or one derived now. Move-only; wiped
// when dropped.
class DerivedKey {
public:
    // The key for the file `db` has open, for `generation`. A file with no
    // salt yet (empty) gets a new random salt, as the engine would give it.
    // Where no salt can be read, the password itself is handed to the engine.
    static DerivedKey For(sqlite3* db, const QString& password, Generation generation);

    DerivedKey(DerivedKey&&) noexcept = default;
    DerivedKey& operator=(DerivedKey&&) noexcept = default;

    // sqlite3_key with this key. Returns the engine's code.
    int Apply(sqlite3* db) const;
    // Once the handle has every setting: when the key reads the file, it is
    // kept for later opens. A key that reads nothing is not kept.
    void KeepIfItReads(sqlite3* db);
    // False when this key, for a generation with no page HMAC, makes noise
    // of the file's first page, which the engine would refuse only after
    // acting on it.
    bool FitsFirstPage() const { return m_fitsFirstPage; }

private:
    DerivedKey() = default;
    Secret m_keyText;         // what sqlite3_key gets
    Secret m_key;          // derived now and not yet kept: the raw key and salt
    Secret m_fingerprint;  // of the salt and password it was derived for: an HMAC under a key of this process
    Generation m_generation{};
    bool m_fitsFirstPage = true;
};

namespace derived_keys {
// Drops every kept key, each wiped before its memory goes back, and what
// was read of the engine's defaults (for a process that changes them).
void Forget();
// Key derivations done in this process.
int Derivations();
}  // namespace derived_keys

}  // namespace jetdb::engine
