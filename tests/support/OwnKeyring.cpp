#include "support/OwnKeyring.h"

#include "db/sqlcipher/DerivedKeys.h"

#include <keyutils.h>

void JoinOwnKeyring() { keyctl_join_session_keyring(nullptr); }

void DropKeptKeys()
{
    jetdb::engine::derived_keys::Forget();
    keyctl_clear(KEY_SPEC_SESSION_KEYRING);
}
