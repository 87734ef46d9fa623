#include "db/postgres/Listener.h"

#include "db/Actions.h"
#include "db/SqlDialect.h"

#include <QTimer>
#include <utility>

namespace jetdb::pg {

namespace {

// The listener connects again by itself this long after it lost the server.
constexpr int kListenRetryMs = 1000;
// Announcements after one are told together this long after it.
constexpr int kQuietMs = 300;
// Payloads read for one telling; those after them say anything changed.
constexpr int kMostPayloads = 200;

QString Ident(const QString& name) { return sql::QuoteName(name); }

// A key as the trigger writes it: an optional minus and up to 19 digits.
std::optional<qint64> KeyText(QByteArrayView t)
{
    const QByteArrayView digits = t.startsWith('-') ? t.sliced(1) : t;
    if (digits.isEmpty() || digits.size() > 19) return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    bool ok = false;
    const qint64 k = t.toLongLong(&ok);
    return ok ? std::optional<qint64>(k) : std::nullopt;
}

}  // namespace

seam::Changed AnnouncedKeys(QByteArrayView payload)
{
    // The server takes no payload of 8000 bytes or more; nor is one taken here.
    if (payload.size() >= 8000 || !payload.startsWith("1 ")) return {};
    std::vector<qint64> keys;
    qsizetype at = 2;
    int field = 0;
    while (at <= payload.size()) {
        qsizetype end = payload.indexOf(' ', at);
        if (end < 0) end = payload.size();
        const QByteArrayView word = payload.sliced(at, end - at);
        if (field++ == 0) {
            if (word != "i" && word != "d" && word != "u") return {};
        } else {
            const std::optional<qint64> k = KeyText(word);
            if (!k) return {};
            keys.push_back(*k);
        }
        at = end + 1;
    }
    if (keys.empty()) return {};
    return seam::Changed::Keys(std::move(keys));
}

Listener::Listener(const Target& target, std::function<int()> self) : m_target(target), m_self(std::move(self))
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(kQuietMs);
    QObject::connect(&m_quiet, &QTimer::timeout, &m_context, [this] {
        if (std::exchange(m_pending, false)) Announce(seam::Changed::Keys({}));
    });
}

void Listener::Watch(const QString& channel, std::function<void(const seam::Changed&)> changed)
{
    m_channel = channel;
    m_changed = std::move(changed);
    Listen();
}

void Listener::Unwatch()
{
    m_notifier.reset();
    m_connecting.reset();
    if (!m_channel.isEmpty() && m_listener && !m_listener->Broken()) {
        try {
            // A listener that does not answer soon is dropped, not waited for.
            m_listener->ExecScript(QStringLiteral("UNLISTEN *"), QStringLiteral("通知を止められません"), Connection::kShortWaitMs);
        } catch (const EDatabaseError&) {
            m_listener.reset();  // it goes with its listening
        }
    }
    m_channel.clear();
    m_changed = nullptr;
    m_quiet.stop();
    m_pending = false;
    m_heard.reset();
    m_payloads = 0;
}

void Listener::Close()
{
    m_notifier.reset();
    m_connecting.reset();
    m_channel.clear();
    m_changed = nullptr;
    m_quiet.stop();
    m_pending = false;
    m_heard.reset();
    m_payloads = 0;
    if (m_listener) KeepIdle(std::move(m_listener), m_target);
}

void Listener::Resume()
{
    if (m_channel.isEmpty()) return;
    Listen();
    Announce({});
}

// Others' changes are heard on a connection of their own: the server
// delivers a listener's news after each of its own statements, which
// would cost every write of the window.
void Listener::Listen()
{
    m_notifier.reset();
    m_connecting.reset();
    if (m_listener && m_listener->Broken()) m_listener.reset();
    if (!m_listener) m_listener = TakeIdle(m_target);
    if (!m_listener) m_listener = std::make_unique<Connection>(m_target);
    m_listener->ExecScript(QStringLiteral("LISTEN %1").arg(Ident(m_channel)), action::ReceiveOthersChanges());
    Hear();
}

void Listener::Hear()
{
    m_notifier = std::make_unique<QSocketNotifier>(m_listener->Socket(), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
        // The window's own writes are news it has.
        std::optional<seam::Changed> heard;
        m_listener->TakeAnnouncements(m_self(), [&](const char* payload) {
            if (heard && heard->all) return;
            // A storm's payloads are not each worth reading: past a few, anything changed.
            const seam::Changed what = ++m_payloads > kMostPayloads ? seam::Changed{} : AnnouncedKeys(QByteArrayView(payload));
            if (heard) heard->Merge(what);
            else heard = what;
        });
        if (heard) Announce(*heard);
        // A closed socket stays readable: the server went or restarted.
        if (m_listener->Broken()) {
            m_notifier->setEnabled(false);
            ListenAgainLater();
        }
    });
}

// The listener connects again by itself, without waiting on the
// window's thread, so others' news comes again once the server is back.
void Listener::ListenAgainLater()
{
    QTimer::singleShot(kListenRetryMs, &m_context, [this] {
        if (m_channel.isEmpty() || m_connecting || (m_listener && !m_listener->Broken())) return;
        m_connecting = std::make_unique<Connection>(m_target, Connection::Started{});
        Connecting();
    });
}

void Listener::Connecting()
{
    const Connection::Progress p = m_connecting->Poll();
    if (p == Connection::Progress::Failed) {
        m_connecting.reset();
        m_notifier.reset();
        ListenAgainLater();
        return;
    }
    if (p == Connection::Progress::Done) {
        m_listener = std::move(m_connecting);
        try {
            m_listener->ExecScript(QStringLiteral("LISTEN %1").arg(Ident(m_channel)), action::ReceiveOthersChanges(),
                                   Connection::kShortWaitMs);
        } catch (const EDatabaseError&) {
            m_notifier.reset();
            ListenAgainLater();
            return;
        }
        Hear();
        Announce({});  // what others changed meanwhile was not heard
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(
        m_connecting->Socket(), p == Connection::Progress::Read ? QSocketNotifier::Read : QSocketNotifier::Write);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
        m_notifier->setEnabled(false);
        // The next step may make another notifier: this one goes from the event loop.
        QMetaObject::invokeMethod(&m_context, [this] { if (m_connecting) Connecting(); }, Qt::QueuedConnection);
    });
}

// Told from the event loop, once for any number heard meanwhile.
void Listener::Announce(const seam::Changed& what)
{
    if (m_heard) m_heard->Merge(what);
    else m_heard = what;
    if (m_quiet.isActive()) {
        m_pending = true;
        return;
    }
    if (m_announcing) return;
    m_announcing = true;
    QMetaObject::invokeMethod(
        &m_context,
        [this] {
            m_announcing = false;
            m_quiet.start();
            std::optional<seam::Changed> heard = std::exchange(m_heard, std::nullopt);
            m_payloads = 0;
            if (m_changed && heard) m_changed(*heard);
        },
        Qt::QueuedConnection);
}

}  // namespace jetdb::pg
