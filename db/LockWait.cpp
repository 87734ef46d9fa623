/*
 * Keeps one process-wide lock wait in an atomic, so threads can read it while another sets it.
 */
#include "db/LockWait.h"

#include <atomic>

namespace jetdb {

namespace {

std::atomic<int> g_lockWaitMs{kBusyTimeoutMs};

}  // namespace

int LockWaitMs() { return g_lockWaitMs.load(std::memory_order_relaxed); }

void SetLockWaitMs(int ms) { g_lockWaitMs.store(ms > 0 ? ms : kBusyTimeoutMs, std::memory_order_relaxed); }

}  // namespace jetdb
