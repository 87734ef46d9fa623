#pragma once
// A session keyring of the process's own, so that tests see neither each
// other's kept keys nor the user's, and the processes they start share it.

// Joins a new, empty session keyring; does nothing where there is no keyring.
void JoinOwnKeyring();

// Drops every key kept so far: this process's and those in its session
// keyring, so the next open derives its key.
void DropKeptKeys();
