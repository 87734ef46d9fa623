#pragma once
// Others' changes to a table on the server, heard on a connection of its
// own (LISTEN), in the event loop of the thread that made it.

#include "db/Seam.h"
#include "db/postgres/Server.h"

#include <QByteArrayView>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace jetdb::pg {

// What an announcement's payload says changed. The table's trigger sends
// "1 <i|d|u> <key> <key> ...": the version of the form, whether the
// statement inserted, deleted or updated rows, and their keys (an update's
// before and after). Anything else (an empty payload, another form, a key
// that is no integer, more keys than Changed takes) says anything changed.
seam::Changed AnnouncedKeys(QByteArrayView payload);

// A listening without a break on one connection, and how many announcements
// it has heard: while both stand, nothing announced its table's rows
// changed. Its count is read from any thread.
struct Hearing {
    explicit Hearing(quint64 s) : serial(s) {}
    const quint64 serial;
    std::atomic<quint64> heard{0};
    QByteArray Stamp() const { return QByteArray::number(serial) + ':' + QByteArray::number(heard.load()); }
};

class Listener {
public:
    // `self` gives the backend pid of the link's own connection (0 when it
    // has none): the window's own writes are news it has.
    Listener(const Target& target, std::function<int()> self);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Listens on `channel`; `changed` runs from the event loop, once for
    // any number of announcements heard meanwhile (with all they said
    // changed) and at most once more per quiet time: an announcement is only
    // a hint (any role that can connect may send one), so a storm of them
    // costs a read of the keys, or of a bounded number of them, per quiet
    // time. Throws EDatabaseError when the listener cannot connect or listen.
    void Watch(const QString& channel, std::function<void(const seam::Changed&)> changed);
    // Stops telling. The server is still listened to, and what it announces
    // is kept for the next Watch of the same channel, which then needs no
    // statement and misses nothing announced in between.
    void Unwatch();
    // Ends the listener. A connection still listening is kept, with what it
    // heard, for the next link's listener to the same channel (see Listen).
    void Close();

    // The hearing of this listener, or of the one a closed link left, when
    // it listens to `channel`, having first read what its socket holds;
    // null when none does.
    std::shared_ptr<const Hearing> HearingOf(const QString& channel);

    // Around the link's own connection connecting again: what others
    // changed while it was down was not heard, so it is announced.
    void Pause() { m_notifier.reset(); }
    void Resume();

private:
    void Listen();
    // Takes the connection a closed link's listener left listening to the
    // channel, when it still answers; false when there is none.
    bool TakeKept();
    void Hear();
    // What the connection has read of announcements, announced.
    void Drain();
    void ListenAgainLater();
    void Connecting();
    // Adds what an announcement said to what is to be told, and tells it.
    void Announce(const seam::Changed& what);

    const Target& m_target;
    std::function<int()> m_self;
    std::unique_ptr<Connection> m_listener;    // while watching a table
    std::unique_ptr<Connection> m_connecting;  // the listener, connecting again
    QObject m_context;                         // announcements arrive through it
    std::unique_ptr<QSocketNotifier> m_notifier;
    QString m_channel;    // watched
    QString m_listening;  // what m_listener listens to
    std::shared_ptr<Hearing> m_hearing;  // of m_listener, since it listens to it
    std::function<void(const seam::Changed&)> m_changed;
    bool m_announcing = false;
    std::optional<seam::Changed> m_heard;  // since the last telling
    int m_payloads = 0;                    // read since then
    // After one announcement, those within the quiet time make one more at its end.
    QTimer m_quiet;
    bool m_pending = false;
};

}  // namespace jetdb::pg
