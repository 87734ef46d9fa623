#pragma once
// Waiting for an engine's socket. The thread that installs a handler (the
// window's) waits through it, so its event loop can go on and a person can
// give up; every other thread, and the window's before a handler is there,
// waits in poll().

#include <QString>
#include <chrono>
#include <functional>
#include <stop_token>

namespace jetdb::data {

using WaitClock = std::chrono::steady_clock;

struct WaitRequest {
    int socket = -1;
    bool write = false;  // for the socket to take more, else for it to have data
    WaitClock::time_point deadline;
    QString what;        // what is waited for, for a person ("サーバー「x」の応答")
};

enum class WaitOutcome {
    Ready,     // the socket is ready (or failed, which the next call sees)
    Deadline,  // the deadline passed first
    GivenUp,   // the person chose not to wait longer
};

using WaitHandler = std::function<WaitOutcome(const WaitRequest&)>;

// Installs `handler` for the calling thread only; an empty one restores poll().
void SetWaitHandler(WaitHandler handler);

// Waits as the calling thread's handler does, or in poll(). Never throws;
// while it runs, EngineWaiting() holds on this thread.
WaitOutcome WaitFor(const WaitRequest& request);

// Whether the calling thread is inside WaitFor: what runs from its event
// loop meanwhile must not start another statement or change what the one
// in flight works on, and is done once the wait ends instead.
bool EngineWaiting();

// A one-way latch that WaitFor can wait on as on a socket: readable once
// raised, from any thread. Fd() is -1 when not wanted or when no eventfd
// was to be had; then raising does nothing.
class Latch {
public:
    explicit Latch(bool wanted = true);
    ~Latch();
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;
    void Raise() const;
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// For a worker's statements: while it lives, a wait of the calling thread in
// poll() ends as given up once `stop` is requested, so whoever stops the
// worker need not wait for a server that does not answer.
class StopEndsWaits {
public:
    explicit StopEndsWaits(std::stop_token stop);
    ~StopEndsWaits();
    StopEndsWaits(const StopEndsWaits&) = delete;
    StopEndsWaits& operator=(const StopEndsWaits&) = delete;

private:
    struct Raise {
        const Latch* latch;
        void operator()() const { latch->Raise(); }
    };
    Latch m_stopped;  // goes after the callback
    int m_previous;
    std::stop_callback<Raise> m_callback;
};
// How soon what was put off for a wait is tried again.
constexpr int kRetryAfterWaitMs = 50;

// How long the server may run a statement before it ends it itself, over
// the lock wait.
constexpr int kStatementLimitMs = 30000;

// How long a statement's answer is waited for before the connection is
// given up. Longer than the server's own limits (its statement timeout and
// the lock wait), so a statement that is only slow is never cut.
int AnswerWaitMs();
// For tests: 0 or less restores the default.
void SetAnswerWaitMs(int ms);

}  // namespace jetdb::data
