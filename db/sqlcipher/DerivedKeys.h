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
// written to a file.
//
// A key of the current generation is also kept in the session's keyring
// (db/Keyring.h) for kKeyringSeconds, so that the program's next start opens
// the file without a derivation. It is kept under "jetdb:<salt>:<HMAC of the
// password under the salt>", so another file or another password never finds
// it; one that no longer reads its file is dropped and the password used.

#include "db/Secret.h"

#include <QString>
#include <cstddef>

struct sqlite3;

namespace jetdb::engine {

enum class Generation;

using secret::Secret;

// How long the session's keyring keeps a key: a working day, so that a
// restart the same day derives nothing, and a key left behind goes soon.
constexpr unsigned kKeyringSeconds = 8 * 60 * 60;
// The start of every name the keys are kept under in the keyring.
constexpr char kKeyringPrefix[] = "jetdb:";

// Whether a key is looked for in the session's keyring.
enum class Keyring { Look, Skip };

// One connection's key: the kept one, or one derived now. Move-only; wiped
// when dropped.
class DerivedKey {
public:
    // The key for the file `db` has open, for `generation`: kept in this
    // process, else (with Keyring::Look) kept in the session's keyring, else
    // derived now. A file with no salt yet (empty) gets a new random salt, as
    // the engine would give it. Where no salt can be read, the password
    // itself is handed to the engine.
    static DerivedKey For(sqlite3* db, const QString& password, Generation generation, Keyring keyring = Keyring::Look);

    DerivedKey(DerivedKey&&) noexcept = default;
    DerivedKey& operator=(DerivedKey&&) noexcept = default;

    // sqlite3_key with this key. Returns the engine's code.
    int Apply(sqlite3* db) const;
    // Once the handle has every setting: when the key reads the file, it is
    // kept for later opens, and one derived now for the current generation
    // in the session's keyring too. A key that reads nothing is not kept;
    // one from the keyring that reads no database there is dropped from it.
    // Returns the read's extended code.
    int KeepIfItReads(sqlite3* db);
    // Whether the key came from the session's keyring.
    bool FromKeyring() const { return m_fromKeyring; }
    // False when this key, for a generation with no page HMAC, makes noise
    // of the file's first page, which the engine would refuse only after
    // acting on it.
    bool FitsFirstPage() const { return m_fitsFirstPage; }

private:
    DerivedKey() = default;
    Secret m_keyText;         // what sqlite3_key gets
    Secret m_key;          // derived now or read from the keyring, not yet kept here: the raw key and salt
    Secret m_fingerprint;  // of the salt and password it was derived for: an HMAC under a key of this process
    Secret m_keyringName;  // NUL-terminated; empty where the keyring is not for this key
    Generation m_generation{};
    bool m_fitsFirstPage = true;
    bool m_fromKeyring = false;
};

namespace derived_keys {
// Drops every key kept in this process, each wiped before its memory goes
// back, the connection kept for a reopen (which holds its key; and those
// open now are not kept once closed), and what was
// read of the engine's defaults (for a process that changes them). The
// session's keyring keeps its keys.
void Forget();
// Key derivations done in this process.
int Derivations();
// How often Forget() ran: a connection opened before its last run is not
// kept for a reopen, since it holds a key that was to be forgotten.
unsigned Forgets();
// Which password `password` is, without keeping it: an HMAC under a random
// key of this process; empty for no password or when it cannot be made.
Secret Fingerprint(const QString& password);
// Whether two fingerprints are of the same password, in constant time.
bool SamePassword(const Secret& a, const Secret& b);
}  // namespace derived_keys

}  // namespace jetdb::engine
