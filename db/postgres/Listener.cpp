#include "db/postgres/Listener.h"

#include "db/Actions.h"
#include "db/SqlDialect.h"

#include <QTimer>
#include <mutex>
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

// The connection a closed link's listener left listening, with what it
// heard that was not told: the next link's listener to the same channel
// takes it, so a press sends no UNLISTEN, set-up and LISTEN, and misses
// nothing announced between the two datasets. One is kept; it is not read
// while kept, which the moment between a press's close and open allows.
struct KeptListener {
    std::mutex mutex;
    std::unique_ptr<Target> target;
    QString channel;
    std::unique_ptr<Connection> connection;
    std::shared_ptr<Hearing> hearing;
    std::optional<seam::Changed> heard;
};
KeptListener& TheKept()
{
    static KeptListener kept;
    return kept;
}

// Each listening its own serial, for the whole process.
std::shared_ptr<Hearing> NewHearing()
{
    static std::atomic<quint64> serial{0};
    return std::make_shared<Hearing>(++serial);
}

// Adds what `payload` says to `heard`.
void Add(std::optional<seam::Changed>& heard, const char* payload)
{
    const seam::Changed what = AnnouncedKeys(QByteArrayView(payload));
    if (heard) heard->Merge(what);
    else heard = what;
}

}  // namespace

void DropKeptListener()
{
    KeptListener& kept = TheKept();
    std::unique_ptr<Connection> gone;
    const std::lock_guard lock(kept.mutex);
    gone = std::move(kept.connection);
    kept.target.reset();
    kept.hearing.reset();
    kept.heard.reset();
}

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
    m_changed = nullptr;
}

void Listener::Close()
{
    m_notifier.reset();
    m_connecting.reset();
    m_quiet.stop();
    m_pending = false;
    if (m_listener && !m_listener->Broken() && !m_listening.isEmpty()) {
        // What it read and did not tell yet goes with it.
        quint64 every = 0;
        m_listener->TakeAnnouncements(m_self(), [&](const char* payload) { Add(m_heard, payload); }, &every);
        m_hearing->heard += every;
        KeptListener& kept = TheKept();
        std::unique_ptr<Connection> older;
        const std::lock_guard lock(kept.mutex);
        older = std::move(kept.connection);
        kept.target = std::make_unique<Target>(m_target);
        kept.channel = m_listening;
        kept.connection = std::move(m_listener);
        kept.hearing = std::move(m_hearing);
        kept.heard = std::exchange(m_heard, std::nullopt);
    }
    m_listener.reset();
    m_hearing.reset();
    m_channel.clear();
    m_listening.clear();
    m_changed = nullptr;
    m_heard.reset();
    m_payloads = 0;
}

void Listener::Resume()
{
    if (m_channel.isEmpty()) return;
    Listen();
    Announce({});
}

bool Listener::TakeKept()
{
    std::unique_ptr<Connection> c;
    std::shared_ptr<Hearing> hearing;
    std::optional<seam::Changed> heard;
    {
        KeptListener& kept = TheKept();
        const std::lock_guard lock(kept.mutex);
        if (!kept.connection || kept.channel != m_channel || kept.target->options != m_target.options) return false;
        c = std::move(kept.connection);
        hearing = std::move(kept.hearing);
        heard = std::exchange(kept.heard, std::nullopt);
        kept.target.reset();
    }
    if (c->Broken()) return false;
    try {
        // Its answer says it still listens: a backend stopped meanwhile is
        // waited for only a moment, and another connection listens instead.
        c->ExecScript(QStringLiteral("LISTEN %1").arg(Ident(m_channel)), action::ReceiveOthersChanges(), Connection::kShortWaitMs);
    } catch (const EDatabaseError&) {
        return false;
    }
    m_listener = std::move(c);
    m_listening = m_channel;
    m_hearing = std::move(hearing);
    if (heard) Announce(*heard);
    return true;
}

std::shared_ptr<const Hearing> Listener::HearingOf(const QString& channel)
{
    if (m_listener && !m_listener->Broken() && m_listening == channel) {
        Drain();
        return m_hearing;
    }
    KeptListener& kept = TheKept();
    const std::lock_guard lock(kept.mutex);
    if (!kept.connection || kept.connection->Broken() || kept.channel != channel || kept.target->options != m_target.options)
        return nullptr;
    quint64 every = 0;
    kept.connection->TakeAnnouncements(m_self(), [&](const char* payload) { Add(kept.heard, payload); }, &every);
    kept.hearing->heard += every;
    // A closed socket reads as news of nothing: what it would have heard is not known.
    return kept.connection->Broken() ? nullptr : kept.hearing;
}

// Others' changes are heard on a connection of their own: the server
// delivers a listener's news after each of its own statements, which
// would cost every write of the window.
void Listener::Listen()
{
    m_connecting.reset();
    if (m_listener && m_listener->Broken()) {
        m_notifier.reset();
        m_listener.reset();
        m_listening.clear();
    }
    // Still listening to the channel: the server has nothing to be told.
    if (m_listener && m_listening == m_channel) {
        if (!m_notifier) Hear();
        if (m_heard) Announce(seam::Changed::Keys({}));
        return;
    }
    m_notifier.reset();
    if (!m_listener && !TakeKept()) {
        m_listener = TakeIdle(m_target);
        if (!m_listener) m_listener = std::make_unique<Connection>(m_target);
        m_listener->SessionChanged();
        m_listener->ExecScript(QStringLiteral("LISTEN %1").arg(Ident(m_channel)), action::ReceiveOthersChanges());
        m_listening = m_channel;
        m_hearing = NewHearing();
    } else if (m_listening != m_channel) {
        // Another table's: one channel at a time.
        m_listener->ExecScript(QStringLiteral("UNLISTEN *; LISTEN %1").arg(Ident(m_channel)), action::ReceiveOthersChanges());
        m_listening = m_channel;
        m_hearing = NewHearing();
    }
    Hear();
    Drain();  // what came with the answers
}

void Listener::Hear()
{
    m_notifier = std::make_unique<QSocketNotifier>(m_listener->Socket(), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
        Drain();
        // A closed socket stays readable: the server went or restarted.
        if (m_listener->Broken()) {
            m_notifier->setEnabled(false);
            ListenAgainLater();
        }
    });
}

void Listener::Drain()
{
    // The window's own writes are news it has, though they count as heard.
    std::optional<seam::Changed> heard;
    quint64 every = 0;
    m_listener->TakeAnnouncements(
        m_self(),
        [&](const char* payload) {
            if (heard && heard->all) return;
            // A storm's payloads are not each worth reading: past a few, anything changed.
            const seam::Changed what = ++m_payloads > kMostPayloads ? seam::Changed{} : AnnouncedKeys(QByteArrayView(payload));
            if (heard) heard->Merge(what);
            else heard = what;
        },
        &every);
    if (m_hearing) m_hearing->heard += every;
    if (heard) Announce(*heard);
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
        m_listener->SessionChanged();
        try {
            m_listener->ExecScript(QStringLiteral("LISTEN %1").arg(Ident(m_channel)), action::ReceiveOthersChanges(),
                                   Connection::kShortWaitMs);
        } catch (const EDatabaseError&) {
            m_notifier.reset();
            ListenAgainLater();
            return;
        }
        m_listening = m_channel;
        m_hearing = NewHearing();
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
            // Unwatched: kept for the next Watch.
            if (!m_changed) return;
            m_quiet.start();
            std::optional<seam::Changed> heard = std::exchange(m_heard, std::nullopt);
            m_payloads = 0;
            if (m_changed && heard) m_changed(*heard);
        },
        Qt::QueuedConnection);
}

}  // namespace jetdb::pg
