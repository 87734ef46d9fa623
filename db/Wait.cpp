#include "db/Wait.h"

#include "db/LockWait.h"

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <poll.h>

namespace jetdb::data {

namespace {

thread_local WaitHandler t_handler;
thread_local int t_waiting = 0;
std::atomic<int> g_answerWaitMs{0};

// The answer to a statement the server cut comes well within this more.
constexpr int kMarginMs = 10000;

WaitOutcome Poll(const WaitRequest& r)
{
    pollfd p{r.socket, static_cast<short>(r.write ? POLLOUT : POLLIN), 0};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r.deadline - WaitClock::now()).count();
        if (left <= 0) return WaitOutcome::Deadline;
        const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n > 0 || (n < 0 && errno != EINTR)) return WaitOutcome::Ready;
    }
}

}  // namespace

void SetWaitHandler(WaitHandler handler) { t_handler = std::move(handler); }

WaitOutcome WaitFor(const WaitRequest& request)
{
    struct Depth {
        Depth() { ++t_waiting; }
        ~Depth() { --t_waiting; }
    } depth;
    return t_handler ? t_handler(request) : Poll(request);
}

bool EngineWaiting() { return t_waiting > 0; }

int AnswerWaitMs()
{
    const int set = g_answerWaitMs.load(std::memory_order_relaxed);
    return set > 0 ? set : kStatementLimitMs + LockWaitMs() + kMarginMs;
}

void SetAnswerWaitMs(int ms) { g_answerWaitMs.store(ms > 0 ? ms : 0, std::memory_order_relaxed); }

}  // namespace jetdb::data
