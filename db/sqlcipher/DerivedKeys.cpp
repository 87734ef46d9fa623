#include "db/sqlcipher/DerivedKeys.h"

#include "db/Keyring.h"
#include "db/sqlcipher/Engine.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace jetdb::engine {

namespace {

constexpr size_t kKeyBytes = 32;   // the engine's AES-256 key
constexpr size_t kSaltBytes = 16;  // the first bytes of every keyed file
constexpr size_t kKeptAtMost = 8;  // files one process works with, and then some

std::atomic<int> g_derivations{0};
std::atomic<unsigned> g_forgets{0};

// A key kept for later opens: the raw key and salt, the fingerprint of the
// salt and password it belongs to, and the generation it was read with.
struct Kept {
    Secret fingerprint;
    Secret key;
    Generation generation;
};

// Whether the engine's defaults derive a new file's key as Derive does.
struct EngineDefaults {
    bool saltAtStart;     // no plain header before the salt
    bool currentMatches;  // PBKDF2-HMAC-SHA512 with 256000 rounds
};

struct Store {
    std::mutex mutex;
    std::vector<Kept> kept;  // oldest first; each Secret wipes itself
    std::optional<EngineDefaults> defaults;  // read at the first keyed open
};

Store& TheStore()
{
    // Destroyed at exit, which wipes every kept key.
    static Store store;
    return store;
}

// The salt of the file `db` has open: 16 when read, 0 for an empty file
// (which has none yet), -1 when there is none to read. Read through the
// engine's own descriptor: closing one of ours would drop this process's
// locks on the file.
int ReadSalt(sqlite3* db, unsigned char (&salt)[kSaltBytes])
{
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        return -1;
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) return -1;
    if (size == 0) return 0;
    if (size < static_cast<sqlite3_int64>(kSaltBytes)) return -1;
    return file->pMethods->xRead(file, salt, kSaltBytes, 0) == SQLITE_OK ? static_cast<int>(kSaltBytes) : -1;
}

// Which kept key a lookup is for, without keeping the password itself: an
// HMAC under a random key of this process, so a fingerprint read from memory
// cannot be checked against guessed passwords without that key too.
Secret Fingerprint(const unsigned char* salt, const Secret& password)
{
    // From the kernel: OpenSSL's generator would first set itself up, which
    // is two milliseconds of a new process's first press.
    static const Secret processKey = [] {
        Secret key(32);
        if (::getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size())) return Secret();
        return key;
    }();
    if (processKey.empty()) return {};
    Secret in(kSaltBytes + password.size());
    std::memcpy(in.data(), salt, kSaltBytes);
    std::memcpy(in.data() + kSaltBytes, password.data(), password.size());
    Secret out(32);
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), processKey.data(), static_cast<int>(processKey.size()), in.data(), in.size(), out.data(),
              &length) ||
        length != out.size())
        return {};
    return out;
}

// The derivation done here, and what the engine would do for a file of the
// generation on this handle. The older generation's settings are fixed by
// the compatibility pragma; the current one's are the engine's defaults,
// which a build or the process may have changed.
struct Kdf {
    int iterations;
    const EVP_MD* (*digest)();
};

// Read once: the defaults are the engine's for the whole process.
EngineDefaults DefaultsOf(sqlite3* db)
{
    Store& store = TheStore();
    {
        const std::lock_guard lock(store.mutex);
        if (store.defaults) return *store.defaults;
    }
    const auto read = [db](const char* pragma) {
        sqlite3_stmt* st = nullptr;
        QByteArray value;
        if (sqlite3_prepare_v2(db, pragma, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return value;
    };
    const EngineDefaults d{read("PRAGMA cipher_default_plaintext_header_size") == "0",
                           read("PRAGMA cipher_default_kdf_iter") == "256000" &&
                               read("PRAGMA cipher_default_kdf_algorithm") == "PBKDF2_HMAC_SHA512"};
    const std::lock_guard lock(store.mutex);
    store.defaults = d;
    return d;
}

std::optional<Kdf> OursFor(sqlite3* db, Generation generation)
{
    const EngineDefaults d = DefaultsOf(db);
    if (!d.saltAtStart) return std::nullopt;
    if (generation == Generation::Sqlcipher3) return Kdf{64000, EVP_sha1};
    if (generation == Generation::Sqlcipher2 || generation == Generation::Sqlcipher1) return Kdf{4000, EVP_sha1};
    if (!d.currentMatches) return std::nullopt;
    return Kdf{256000, EVP_sha512};
}

bool Same(const Secret& a, const Secret& b)
{
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// PBKDF2 exactly as the engine derives a file's key with `kdf`. Returns the
// key followed by the salt, or nothing when OpenSSL fails.
Secret Derive(const Secret& password, const unsigned char* salt, const Kdf& kdf)
{
    Secret out(kKeyBytes + kSaltBytes);
    ++g_derivations;
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()), salt,
                          kSaltBytes, kdf.iterations, kdf.digest(), kKeyBytes, out.data()) != 1)
        return {};
    std::memcpy(out.data() + kKeyBytes, salt, kSaltBytes);
    return out;
}

// Whether `key` reads the first page of a file of the generation with no
// page HMAC as a database page. With no HMAC a wrong key decrypts to noise
// that the engine takes as the page header: one time in 256 it reads "WAL
// mode" there and makes the WAL and its index beside the file before it gets
// to the fixed bytes (21 to 23: 64, 32, 32) it then refuses. Those bytes are
// checked here first, in the first cipher block after the salt; the page's
// IV is its last 16 bytes. A page that cannot be read is left to the engine.
bool FirstPageFits(sqlite3* db, const unsigned char* key)
{
    constexpr int kPageBytes = 1024;  // that generation's page size
    constexpr int kBlock = 16;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        return true;
    unsigned char block[kBlock], iv[kBlock], plain[2 * kBlock];
    if (file->pMethods->xRead(file, block, kBlock, kSaltBytes) != SQLITE_OK ||
        file->pMethods->xRead(file, iv, kBlock, kPageBytes - kBlock) != SQLITE_OK)
        return true;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool decrypted = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
                           EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_DecryptUpdate(ctx, plain, &n, block, kBlock) == 1 &&
                           n == kBlock;
    EVP_CIPHER_CTX_free(ctx);
    const bool fits = !decrypted || std::memcmp(plain + (21 - kSaltBytes), "\100\040\040", 3) == 0;
    OPENSSL_cleanse(plain, sizeof plain);
    return fits;
}

unsigned char* PutHex(unsigned char* p, const unsigned char* bytes, size_t size)
{
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < size; ++i) {
        *p++ = static_cast<unsigned char>(kHex[bytes[i] >> 4]);
        *p++ = static_cast<unsigned char>(kHex[bytes[i] & 15]);
    }
    return p;
}

// The engine's form of a raw key with its salt: x'<key hex><salt hex>'.
Secret RawKeyText(const Secret& keyAndSalt)
{
    Secret text(keyAndSalt.size() * 2 + 3);
    unsigned char* p = text.data();
    *p++ = 'x';
    *p++ = '\'';
    p = PutHex(p, keyAndSalt.data(), keyAndSalt.size());
    *p = '\'';
    return text;
}

// The name a file's key is kept under in the keyring, NUL-terminated:
// jetdb:<salt hex>:<HMAC-SHA256 of the password under the salt, hex>. The
// same in every process, and told only to the same user, who can read the
// password in the settings file anyway.
Secret KeyringName(const unsigned char* salt, const Secret& password)
{
    unsigned char mac[32];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), salt, static_cast<int>(kSaltBytes), password.data(), password.size(), mac, &length) ||
        length != sizeof mac)
        return {};
    const size_t prefix = sizeof kKeyringPrefix - 1;
    Secret name(prefix + 2 * kSaltBytes + 1 + 2 * sizeof mac + 1);
    std::memcpy(name.data(), kKeyringPrefix, prefix);
    unsigned char* p = PutHex(name.data() + prefix, salt, kSaltBytes);
    *p++ = ':';
    PutHex(p, mac, sizeof mac);  // the last byte stays 0
    OPENSSL_cleanse(mac, sizeof mac);
    return name;
}

const char* Text(const Secret& name) { return reinterpret_cast<const char*>(name.data()); }

}  // namespace

// --- DerivedKey ----------------------------------------------------------------

DerivedKey DerivedKey::For(sqlite3* db, const QString& password, Generation generation, Keyring keyring)
{
    DerivedKey k;
    k.m_generation = generation;
    QByteArray utf8 = password.toUtf8();
    Secret pass(utf8.constData(), static_cast<size_t>(utf8.size()));
    OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));

    if (!pass.empty()) secret::KeepSecretsOutOfDumps();
    unsigned char salt[kSaltBytes];
    const std::optional<Kdf> kdf = pass.empty() ? std::nullopt : OursFor(db, generation);
    const int got = kdf ? ReadSalt(db, salt) : -1;
    if (!kdf || got < 0 || (got == 0 && RAND_bytes(salt, kSaltBytes) != 1)) {
        k.m_keyText = std::move(pass);
        return k;
    }
    k.m_fingerprint = Fingerprint(salt, pass);
    {
        Store& store = TheStore();
        const std::lock_guard lock(store.mutex);
        for (const Kept& kept : store.kept) {
            if (!Same(kept.fingerprint, k.m_fingerprint)) continue;
            // Kept for the other generation, the file is of that one: with
            // this generation's settings the key fails at the first read, at
            // no cost, and the open goes on to the right one.
            k.m_keyText = RawKeyText(kept.key);
            if (generation == Generation::Sqlcipher1) k.m_fitsFirstPage = FirstPageFits(db, kept.key.data());
            return k;
        }
    }
    // Only the current generation: a kept key tried on an older file would
    // be found, fail and be dropped at every start.
    if (generation == Generation::Current) k.m_keyringName = KeyringName(salt, pass);
    if (got == static_cast<int>(kSaltBytes) && keyring == Keyring::Look && !k.m_keyringName.empty()) {
        const Secret kept = keyring::Find(Text(k.m_keyringName), kKeyBytes);
        if (!kept.empty()) {
            k.m_key = Secret(kKeyBytes + kSaltBytes);
            std::memcpy(k.m_key.data(), kept.data(), kKeyBytes);
            std::memcpy(k.m_key.data() + kKeyBytes, salt, kSaltBytes);
            k.m_keyText = RawKeyText(k.m_key);
            k.m_fromKeyring = true;
            return k;
        }
    }
    k.m_key = Derive(pass, salt, *kdf);
    if (generation == Generation::Sqlcipher1 && !k.m_key.empty()) k.m_fitsFirstPage = FirstPageFits(db, k.m_key.data());
    // Should OpenSSL fail, the engine derives the key from the password.
    k.m_keyText = k.m_key.empty() ? std::move(pass) : RawKeyText(k.m_key);
    return k;
}

int DerivedKey::Apply(sqlite3* db) const
{
    return sqlite3_key(db, m_keyText.data(), static_cast<int>(m_keyText.size()));
}

int DerivedKey::KeepIfItReads(sqlite3* db)
{
    if (m_key.empty() || m_fingerprint.empty()) return SQLITE_OK;
    if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const int rc = sqlite3_extended_errcode(db);
        // Another password on the file now, or a key planted under its name.
        if (m_fromKeyring && (rc & 0xff) == SQLITE_NOTADB) keyring::Drop(Text(m_keyringName));
        return rc;
    }
    // The key alone: the salt is the file's.
    if (!m_fromKeyring && !m_keyringName.empty())
        keyring::Keep(Text(m_keyringName), Secret(reinterpret_cast<const char*>(m_key.data()), kKeyBytes), kKeyringSeconds);
    Store& store = TheStore();
    const std::lock_guard lock(store.mutex);
    if (store.kept.size() >= kKeptAtMost) store.kept.erase(store.kept.begin());
    store.kept.push_back(Kept{std::move(m_fingerprint), std::move(m_key), m_generation});
    return SQLITE_OK;
}

namespace derived_keys {

void Forget()
{
    ++g_forgets;
    Database::DropParked();
    Store& store = TheStore();
    const std::lock_guard lock(store.mutex);
    store.kept.clear();
    store.defaults.reset();
}

int Derivations() { return g_derivations.load(); }

unsigned Forgets() { return g_forgets.load(); }

Secret Fingerprint(const QString& password)
{
    if (password.isEmpty()) return {};
    QByteArray utf8 = password.toUtf8();
    const Secret pass(utf8.constData(), static_cast<size_t>(utf8.size()));
    OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
    static const unsigned char kNoSalt[kSaltBytes] = {};
    return engine::Fingerprint(kNoSalt, pass);
}

bool SamePassword(const Secret& a, const Secret& b) { return a.empty() ? b.empty() : Same(a, b); }

}  // namespace derived_keys

}  // namespace jetdb::engine
