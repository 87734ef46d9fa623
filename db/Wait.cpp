#include "db/Wait.h"

#include "db/LockWait.h"

#include <QtGlobal>
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <utility>
#include <sys/eventfd.h>
#include <unistd.h>

namespace jetdb::data {

namespace {

thread_local WaitHandler t_handler;
thread_local int t_waiting = 0;
thread_local int t_stopped = -1;  // StopEndsWaits' eventfd, readable once stopped
std::atomic<int> g_answerWaitMs{0};

// The answer to a statement the server cut comes well within this more.
constexpr int kMarginMs = 10000;

WaitOutcome Poll(const WaitRequest& r)
{
    pollfd p[2] = {{r.socket, static_cast<short>(r.write ? POLLOUT : POLLIN), 0}, {t_stopped, POLLIN, 0}};
    const nfds_t n = t_stopped >= 0 ? 2 : 1;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r.deadline - WaitClock::now()).count();
        if (left <= 0) return WaitOutcome::Deadline;
        const int got = poll(p, n, static_cast<int>(std::min<long long>(left, 1000)));
        if (got > 0 && n == 2 && p[1].revents != 0) return WaitOutcome::GivenUp;
        if (got > 0 || (got < 0 && errno != EINTR)) return WaitOutcome::Ready;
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

Latch::Latch(bool wanted) : m_fd(wanted ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {}

Latch::~Latch()
{
    if (m_fd >= 0) close(m_fd);
}

void Latch::Raise() const
{
    const quint64 one = 1;
    // Failing, the counter is full: readable already.
    if (m_fd >= 0) {
        [[maybe_unused]] const auto wrote = write(m_fd, &one, sizeof one);
    }
}

// Without an eventfd a stop ends nothing early: the wait goes on to its
// deadline, as before.
StopEndsWaits::StopEndsWaits(std::stop_token stop)
    : m_previous(std::exchange(t_stopped, m_stopped.Fd())), m_callback(std::move(stop), Raise{&m_stopped})
{
}

StopEndsWaits::~StopEndsWaits() { t_stopped = m_previous; }

int AnswerWaitMs()
{
    const int set = g_answerWaitMs.load(std::memory_order_relaxed);
    return set > 0 ? set : kStatementLimitMs + LockWaitMs() + kMarginMs;
}

void SetAnswerWaitMs(int ms) { g_answerWaitMs.store(ms > 0 ? ms : 0, std::memory_order_relaxed); }

}  // namespace jetdb::data
