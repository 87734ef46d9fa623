#pragma once
// Secrets kept for a while in the kernel's keyring of the user's session, so
// that another process of the same user finds them after a restart, and no
// one finds them after the user's logout, a reboot or their timeout.
//
// The keyring is the session's: the user-session keyring where the login has
// no session keyring of its own (as here, started from a desktop menu), else
// the login's. A process that joins a keyring of its own keeps to it, and so
// do its children. Where the kernel has no keyring, refuses the calls or the
// user's quota is spent, nothing is kept or found, and no call fails: every
// caller must do without.

#include "db/Secret.h"

#include <cstddef>

namespace jetdb::keyring {

using secret::Secret;

// Keeps `secret` under `description` (a NUL-terminated text) for `seconds`,
// in place of what was kept under it before. The key is readable by its
// possessor only and listed to the same user; it is seen in the keyring only
// once its timeout and permissions are set, so no key without a timeout is
// left by a process killed meanwhile. Returns whether it was kept. Never
// throws; any thread.
bool Keep(const char* description, const Secret& secret, unsigned seconds);

// What is kept under `description`, when it is exactly `size` bytes; else an
// empty Secret. Never throws; any thread.
Secret Find(const char* description, size_t size);

// Drops what is kept under `description`, from every keyring that links it.
// Does nothing when nothing is. Never throws; any thread.
void Drop(const char* description);

}  // namespace jetdb::keyring
