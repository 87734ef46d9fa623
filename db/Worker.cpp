/*
 * Holds workers back by kind and words a failed remote wait. HoldWorkers changes a kind's bit
 * under the mutex; PassHold blocks a worker until that bit clears or a stop is requested.
 */
#include "db/Worker.h"

#include <condition_variable>
#include <mutex>

namespace jetdb::data {

namespace {

std::mutex g_holdMutex;
// The _any variant, because its wait accepts a stop_token.
std::condition_variable_any g_holdChanged;
unsigned g_held = 0;  // a bit per kind

unsigned Bit(Work kind) { return 1u << static_cast<unsigned>(kind); }

}  // namespace

void HoldWorkers(Work kind, bool hold)
{
    {
        const std::lock_guard lock(g_holdMutex);
        g_held = hold ? g_held | Bit(kind) : g_held & ~Bit(kind);
    }
    // Kinds share this variable, so every waiter wakes and rechecks its own bit.
    g_holdChanged.notify_all();
}

bool PassHold(Work kind, std::stop_token stop)
{
    std::unique_lock lock(g_holdMutex);
    g_holdChanged.wait(lock, stop, [kind] { return (g_held & Bit(kind)) == 0; });
    // False even if the hold was lifted too, so a stopped worker skips its body.
    return !stop.stop_requested();
}

// A read's words: nothing was to be stored, so nothing is left unknown.
EDatabaseError Unanswered(const RemoteWork& remote, WaitOutcome o, int waitMs)
{
    // Dividing by 1000.0 keeps fractions: 1500 ms reads as 1.5.
    return EDatabaseError(remote.action, DbCause::NoAnswer,
                          o == WaitOutcome::GivenUp ? QStringLiteral("%1を待つのを中止したため、接続を切りました").arg(remote.what)
                                                    : QStringLiteral("%1が %2 秒待っても来ないため、接続を切りました")
                                                          .arg(remote.what)
                                                          .arg(waitMs / 1000.0))
        .WithNextStep(QStringLiteral("同じ操作をもう一度すると、サーバーから読み直します"));
}

}  // namespace jetdb::data
