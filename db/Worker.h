#pragma once
// One piece of slow work on a thread of its own, or an answer that was
// ready at once: a count of a table's keys, a find, a backup's check.

#include "db/DBError.h"
#include "db/Wait.h"

#include <QtGlobal>
#include <atomic>
#include <exception>
#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

namespace jetdb::data {

// What a worker does, for tests that hold one kind back.
enum class Work { Count, Find, Check, Recover, ReadRows, WriteRows };

// For tests: while a kind is held, its workers wait before they start.
void HoldWorkers(Work kind, bool hold);
// Waits while `kind` is held; false when stopped meanwhile.
bool PassHold(Work kind, std::stop_token stop);

// A worker whose work waits on a server: what is waited for, for a person
// ("サーバー「x」の応答"), and the action its wait's failure is told under.
// Without `what` the work is local.
struct RemoteWork {
    QString what;
    QString action;
};

// Why a wait for remote work that ended as `o` after `waitMs` failed.
EDatabaseError Unanswered(const RemoteWork& remote, WaitOutcome o, int waitMs);

// `T` is the work's answer. The body runs on the worker's thread once the
// hold lets it; it ends soon after a stop is requested (the engines check
// the token inside their statements) and may count its progress. `done`
// runs on the worker once the result is ready, never after a stop. The
// result is handed back once, by Take(). Remote work is waited for as a
// statement's answer is (WaitFor, AnswerWaitMs()), so the window's event
// loop goes on meanwhile and a person may give up.
template <class T>
class Worker {
public:
    enum class State {
        Running,   // waiting for the hold or working
        Finished,  // the answer is ready
        Failed,    // the error is ready
        Stopped,   // stopped before a result; Take() has nothing
        Taken,     // the result went to Take()
    };
    // The answer's own fields, with how it ended.
    struct Result : T {
        std::exception_ptr error;  // set when the work failed
        bool stopped = false;      // stopped before it ended
    };
    using Body = std::function<T(std::stop_token stop, std::atomic<qint64>& progress)>;

    Worker(Work kind, Body body, std::function<void()> done, RemoteWork remote = {})
        : m_remote(std::move(remote)),
          m_ended(!m_remote.what.isEmpty()),
          m_thread([this, kind, body = std::move(body), done = std::move(done)](std::stop_token stop) {
              if (!PassHold(kind, stop)) return Finish(State::Stopped, stop);
              try {
                  static_cast<T&>(m_result) = body(stop, m_progress);
                  Finish(State::Finished, stop);
              } catch (...) {
                  m_result.error = std::current_exception();
                  Finish(State::Failed, stop);
              }
              if (!stop.stop_requested() && done) done();
          })
    {
    }
    // An answer found at once, on the caller's thread: finished, no thread.
    explicit Worker(T answer) : m_state(State::Finished) { static_cast<T&>(m_result) = std::move(answer); }
    ~Worker() { Stop(); }  // never throws
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    State Current() const { return m_state.load(); }
    // What the body counted so far (rows read, say).
    qint64 Progress() const { return m_progress.load(); }
    // Requests the stop and joins the worker.
    void Stop()
    {
        m_thread.request_stop();  // wakes a held worker too
        if (m_thread.joinable()) m_thread.join();
    }
    // Waits for the worker and hands its result over. Only once: after a
    // stop or a second call the result is empty with an error. Remote work
    // whose wait ends first (deadline, 中止) is stopped, its connection
    // given up, and Take throws EDatabaseError (NoAnswer) under its action;
    // so does a Take from that wait's event loop (WrongState). A later
    // Take finds it stopped, or the result it had just before.
    Result Take()
    {
        if (m_ended.Fd() >= 0 && m_state.load() == State::Running) AwaitEnd();
        if (m_thread.joinable()) m_thread.join();
        for (State done : {State::Finished, State::Failed})
            if (m_state.compare_exchange_strong(done, State::Taken)) return std::move(m_result);
        Result none;
        none.stopped = m_state.load() == State::Stopped;
        none.error = std::make_exception_ptr(
            EDatabaseError(QStringLiteral("結果を受け取れません"), DbCause::WrongState,
                           none.stopped ? QStringLiteral("処理は中止されました") : QStringLiteral("結果はもう受け取られています")));
        return none;
    }

private:
    void Finish(State s, const std::stop_token& stop)
    {
        m_result.stopped = stop.stop_requested();
        m_state = m_result.stopped ? State::Stopped : s;
        m_ended.Raise();
    }

    void AwaitEnd()
    {
        if (m_awaiting)
            throw EDatabaseError(m_remote.action, DbCause::WrongState, QStringLiteral("サーバーの応答を待っている間は、ほかの操作はできません"));
        m_awaiting = true;
        struct Done {
            bool& awaiting;
            ~Done() { awaiting = false; }
        } done{m_awaiting};
        const int ms = AnswerWaitMs();
        const WaitOutcome o = WaitFor({m_ended.Fd(), false, WaitClock::now() + std::chrono::milliseconds(ms), m_remote.what});
        if (o == WaitOutcome::Ready) return;
        Stop();
        throw Unanswered(m_remote, o, ms);
    }

    std::atomic<State> m_state{State::Running};
    std::atomic<qint64> m_progress{0};
    Result m_result;        // written by the worker before m_state leaves Running
    RemoteWork m_remote;
    Latch m_ended;          // remote work: raised once m_state left Running
    bool m_awaiting = false;  // inside AwaitEnd, on the taking thread
    std::jthread m_thread;  // last: joined before the rest goes
};

}  // namespace jetdb::data
