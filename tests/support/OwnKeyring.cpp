/*
 * Gives a test process a session keyring of its own, empties it, or puts a ready key in it, which
 * decides whether the next open has to derive its key.
 */
#include "support/OwnKeyring.h"

#include "db/sqlcipher/DerivedKeys.h"

#include <QMessageAuthenticationCode>
#include <keyutils.h>

void JoinOwnKeyring() { keyctl_join_session_keyring(nullptr); }

void DropKeptKeys()
{
    // Both places are emptied, as a key left in either could still spare the next open its
    // derivation.
    jetdb::engine::derived_keys::Forget();
    keyctl_clear(KEY_SPEC_SESSION_KEYRING);
}

void PlantKeptKey(const QByteArray& salt, const QString& password, const QByteArray& key)
{
    // jetdb:<salt hex>:<HMAC-SHA256 of the password under the salt, hex>
    const QByteArray name = jetdb::engine::kKeyringPrefix + salt.toHex() + ':' +
                            QMessageAuthenticationCode::hash(password.toUtf8(), salt, QCryptographicHash::Sha256).toHex();
    const key_serial_t id = add_key("user", name.constData(), key.constData(), static_cast<size_t>(key.size()),
                                    KEY_SPEC_SESSION_KEYRING);
    // Without a serial there is no key to limit.
    if (id < 0) return;
    keyctl_set_timeout(id, jetdb::engine::kKeyringSeconds);
    keyctl_setperm(id, KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW);
}
