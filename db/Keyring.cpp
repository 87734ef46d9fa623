#include "db/Keyring.h"

#include <keyutils.h>

namespace jetdb::keyring {

namespace {

// The session's keyring, looked up without making one: a process with none
// gets the user-session keyring, as the kernel gives it on a lookup. A new
// one made here would die with the process.
key_serial_t SessionKeyring() { return keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0); }

key_serial_t Search(key_serial_t ring, const char* description)
{
    if (ring < 0) return -1;
    const long id = keyctl_search(ring, "user", description, 0);
    return id > 0 ? static_cast<key_serial_t>(id) : -1;
}

// The possessor reads and finds it, and may shorten its time; the same
// user, from a shell of another login, sees it listed and may unlink it.
// Nobody rewrites it in place.
constexpr key_perm_t kPermissions =
    KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;

}  // namespace

bool Keep(const char* description, const Secret& secret, unsigned seconds)
{
    const key_serial_t ring = SessionKeyring();
    if (ring < 0 || secret.empty()) return false;
    // Made in the process's own keyring, which dies with the process, and
    // linked to the session's only once it is finished.
    const key_serial_t id = add_key("user", description, secret.data(), secret.size(), KEY_SPEC_PROCESS_KEYRING);
    if (id < 0) return false;
    const bool kept = keyctl_set_timeout(id, seconds) == 0 && keyctl_setperm(id, kPermissions) == 0 &&
                      keyctl_link(id, ring) == 0;
    keyctl_unlink(id, KEY_SPEC_PROCESS_KEYRING);
    if (!kept) keyctl_invalidate(id);
    return kept;
}

Secret Find(const char* description, size_t size)
{
    const key_serial_t id = Search(SessionKeyring(), description);
    if (id < 0 || size == 0) return {};
    Secret out(size);
    const long got = keyctl_read(id, reinterpret_cast<char*>(out.data()), size);
    if (got < 0 || static_cast<size_t>(got) != size) return {};
    return out;
}

void Drop(const char* description)
{
    const key_serial_t ring = SessionKeyring();
    const key_serial_t id = Search(ring, description);
    if (id < 0) return;
    if (keyctl_invalidate(id) != 0) keyctl_unlink(id, ring);
}

}  // namespace jetdb::keyring
