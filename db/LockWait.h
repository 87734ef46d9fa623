#pragma once
// How long a write waits for another's lock before it fails, the same for
// every engine: the file's busy handler and the server's lock_timeout.

namespace jetdb {

constexpr int kBusyTimeoutMs = 2000;
// The wait in force: kBusyTimeoutMs unless SetLockWaitMs chose another.
int LockWaitMs();
// For tests, which need not sit out the whole wait to see a lock refused.
// 0 or less restores kBusyTimeoutMs.
void SetLockWaitMs(int ms);

}  // namespace jetdb
