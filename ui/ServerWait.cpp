#include "ui/ServerWait.h"

#include "db/Wait.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <poll.h>

namespace jetdb::ui {

namespace {

using data::WaitOutcome;
using data::WaitRequest;

// A modal box: while it shows, nothing the person does reaches the window,
// whose dataset the statement in flight works on.
std::unique_ptr<QDialog> MakeBox(const WaitRequest& r, WaitOutcome& outcome)
{
    auto box = std::make_unique<QDialog>();
    box->setObjectName(QString::fromLatin1(kServerWaitBox));
    box->setWindowTitle(QStringLiteral("サーバーの応答を待っています"));
    box->setWindowModality(Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(box.get());
    layout->addWidget(new QLabel(QStringLiteral("%1を待っています。中止すると、この操作は終わったかどうか分からないまま接続を切ります。")
                                     .arg(r.what),
                                 box.get()));
    auto* abort = new QPushButton(QStringLiteral("中止"), box.get());
    abort->setObjectName(QString::fromLatin1(kServerWaitAbort));
    layout->addWidget(abort, 0, Qt::AlignRight);
    QObject::connect(abort, &QPushButton::clicked, box.get(), [&outcome] { outcome = WaitOutcome::GivenUp; });
    // Esc or the close button: the same as 中止.
    QObject::connect(box.get(), &QDialog::rejected, box.get(), [&outcome] { outcome = WaitOutcome::GivenUp; });
    return box;
}

// Most answers come well within a frame: waited for in poll(), they cost
// no turn of the event loop, which would paint what the statement is about
// to change, and the window's own events are held up a frame at most.
constexpr int kQuickAnswerMs = 10;

bool AnsweredQuickly(const WaitRequest& r)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r.deadline - data::WaitClock::now()).count();
    pollfd p{r.socket, static_cast<short>(r.write ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, kQuickAnswerMs))) > 0;
}

// Until the box shows, the person's input waits in the queue: only the
// window's own events (painting, timers, the socket) are handled.
WaitOutcome WaitInEventLoop(const WaitRequest& r)
{
    if (AnsweredQuickly(r)) return WaitOutcome::Ready;
    std::optional<WaitOutcome> done;
    WaitOutcome given = WaitOutcome::Ready;
    QSocketNotifier notifier(static_cast<qintptr>(r.socket), r.write ? QSocketNotifier::Write : QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [&] {
        notifier.setEnabled(false);
        done = WaitOutcome::Ready;
    });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r.deadline - data::WaitClock::now()).count();
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &deadline, [&] { done = WaitOutcome::Deadline; });
    deadline.start(static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    std::unique_ptr<QDialog> box;
    QPointer<QWidget> before;
    QTimer later;
    later.setSingleShot(true);
    QObject::connect(&later, &QTimer::timeout, &later, [&] {
        before = QApplication::activeWindow();
        box = MakeBox(r, given);
        box->show();
    });
    later.start(kServerWaitBoxMs);
    QEventLoop loop;
    while (!done && given == WaitOutcome::Ready) {
        const QEventLoop::ProcessEventsFlags flags =
            QEventLoop::WaitForMoreEvents | (box ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
        loop.processEvents(flags);
    }
    // Out of the modal state before it goes, and the window that was active
    // is again, also when the box went before it was ever activated.
    if (box) {
        box->hide();
        if (before) before->activateWindow();
    }
    return given != WaitOutcome::Ready ? given : *done;
}

}  // namespace

void InstallServerWait() { data::SetWaitHandler(&WaitInEventLoop); }

}  // namespace jetdb::ui
