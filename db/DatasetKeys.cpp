// TADOQuery: the row keys, how they are read and read again, and finding by key.
#include "db/DatasetImpl.h"

#include "db/Wait.h"
#include "db/Worker.h"

#include <QTimer>
#include <algorithm>

using jetdb::data::BackgroundCount;

namespace {

// The first keys Open reads itself; the rest are counted in the background.
constexpr int kHeadKeys = TADOQuery::kCacheRows;
// The last keys read at once when the end is asked for before the count:
// more than any screen's rows.
constexpr int kTailKeys = 256;

}  // namespace

void TADOQuery::Impl::FetchBlock(int rec)
{
    // The block starts at the row asked for, where a screen that moved
    // there begins, or ends at it when the row after it is cached already,
    // as when the screen moves up.
    // Within the first keys, or within the last ones read before the count.
    const bool inTail = rec >= keys.size();
    const int from = inTail ? TailAt() : 0, to = inTail ? TailAt() + static_cast<int>(tail.size()) : keys.size();
    const bool upwards = rec + 1 < to && Cached(KeyAt(rec + 1));
    const int first = upwards ? std::max(from, rec - blockRows + 1) : rec;
    const int last = std::min(first + blockRows, to);
    const std::vector<qint64> wanted =
        inTail ? std::vector<qint64>(tail.begin() + (first - from), tail.begin() + (last - from)) : keys.Slice(first, last - first);
    std::unordered_map<qint64, jetdb::data::Row> got;
    try {
        got = source->Fetch(wanted);
    } catch (...) {
        fetchFailed.start();
        throw;
    }
    fetchFailed.invalidate();
    for (const qint64 key : wanted) {
        auto it = got.find(key);
        // A row deleted behind our back shows empty until the next Open.
        Remember(key, it == got.end() ? jetdb::data::Row{} : std::move(it->second));
    }
}

// The one place the keys' state changes. A worker goes with the state that
// had it; entering Counting or Rereading hands over the one that reads.
void TADOQuery::SetKeysState(KeysState next, std::unique_ptr<BackgroundCount> worker)
{
    Q_ASSERT((next == KeysState::Settled) == (worker == nullptr));
    d->worker = std::move(worker);
    if (next != KeysState::Settled) d->wrote = false;
    if (next != KeysState::Counting) {
        d->headStamp.clear();
        d->written.clear();
        d->tail.clear();
        d->tailGuess = 0;
    }
    d->state = next;
}

// With `background`, only the first keys are read here and a worker reads
// the rest; otherwise every key is read on this connection.
void TADOQuery::OpenKeys(bool background)
{
    jetdb::seam::Table& source = *d->source;
    if (!background) {
        source.ReadKeys(d->keys);
        return;
    }
    jetdb::seam::Head head = source.ReadHead(kHeadKeys);
    if (head.kept) {
        d->keys = std::move(*head.kept);
        d->pristine = std::move(head.stamp);
        return;
    }
    d->keys.AssignSorted(head.keys);
    if (!head.more) {
        d->pristine = std::move(head.stamp);
        return;
    }
    QObject* context = &d->context;
    SetKeysState(KeysState::Counting, source.CountInBackground([this, context] {
        QMetaObject::invokeMethod(context, [this] { CountFinished(); }, Qt::QueuedConnection);
    }));
    d->headLast = head.keys.back();
    d->headStamp = std::move(head.stamp);
    d->tailGuess = head.tailGuess;
}

int TADOQuery::RecordCount()
{
    WaitForCount();
    return d->keys.size();
}

int TADOQuery::KnownRecords() const { return d->keys.size() + (d->state == KeysState::Counting ? d->tailGuess : 0); }

bool TADOQuery::RecordCountKnown() const { return d->state != KeysState::Counting; }

void TADOQuery::HoldBackgroundCounts(bool hold) { jetdb::data::HoldWorkers(jetdb::data::Work::Count, hold); }

// The keys after the first ones, as the worker read them, follow the first
// ones as this dataset has them now; a key it wrote itself since is already
// among them. A worker that failed is retried here, on the window's
// connection, so its error reaches whoever needs the result.
bool TADOQuery::WaitForCount()
{
    if (d->state != KeysState::Counting) return false;
    BackgroundCount::Result result = d->worker->Take();
    // The current record among the last keys read before the count: it
    // stays current where the count places it.
    const std::vector<qint64> tail = d->tail;
    const int current = m_current;
    const qint64 currentKey = d->InTail(RecordIndex(m_current)) ? d->KeyAt(RecordIndex(m_current)) : -1;
    jetdb::data::Keyset all;
    QByteArray stamp;
    // The worker opened the path: when another file is there now, it may
    // have read that one.
    if (!result.error && m_connection->Link().InPlace()) {
        all = std::move(result.keys);
        stamp = std::move(result.stamp);
    } else {
        d->source->ReadKeys(all);
    }
    if (!stamp.isEmpty() && stamp == d->headStamp && !d->wrote) {
        // The same state of the engine both times and nothing written since:
        // the worker's keys are the dataset's, first ones included.
        d->keys = std::move(all);
        d->pristine = std::move(stamp);
    } else {
        jetdb::data::Keyset after;
        after.AppendFrom(all, all.UpperBound(d->headLast));
        for (qint64 key : d->written)
            if (const int at = after.IndexOf(key); at >= 0) after.erase(at);
        d->keys.AppendFrom(after, 0);
    }
    // Last keys the count's snapshot did not hold yet: rows added since, at
    // the end. One it no longer held was deleted since, unless it is being
    // typed on, when the write then says so.
    for (const qint64 key : tail) {
        if (d->keys.IndexOf(key) >= 0) continue;
        if (d->keys.empty() || key > d->keys[d->keys.size() - 1] || key == currentKey) d->keys.push_back(key);
    }
    SetKeysState(KeysState::Settled);
    if (currentKey >= 0) {
        const int at = d->keys.IndexOf(currentKey);
        m_current = at >= 0 ? at : std::max(0, d->keys.size() - 1);
        m_bof = m_current <= 0;
        CheckCurrent();
        // Told at once: a screen drawn before the announcement must not
        // show the rows at their guessed places.
        if (m_current != current) Notify(deRowsMoved, m_current - current);
    }
    d->unannounced = true;
    // Settled while painting, say: the data sources hear of it right after.
    QMetaObject::invokeMethod(&d->context, [this] { Settled(); }, Qt::QueuedConnection);
    return true;
}

bool TADOQuery::ReachEnd(int row)
{
    if (d->state != KeysState::Counting || row < d->keys.size() || d->InTail(row)) return true;
    if (!d->tail.empty() || row < KnownRecords() - kTailKeys || row >= KnownRecords()) return false;
    std::vector<qint64> got = d->source->ReadTail(d->headLast, kTailKeys);
    const bool all = static_cast<int>(got.size()) < kTailKeys;  // every key after the first ones
    // A key this dataset wrote is among its first keys already.
    std::erase_if(got, [this](qint64 key) { return std::find(d->written.begin(), d->written.end(), key) != d->written.end(); });
    if (got.empty()) return false;
    const int guess = all ? static_cast<int>(got.size()) : std::max(d->tailGuess, static_cast<int>(got.size()));
    d->tail = std::move(got);
    if (guess != d->tailGuess) {
        d->tailGuess = guess;
        // Only how many rows follow the first ones changed: a view keeps its
        // rows and what it laid out.
        Notify(deTailRead);
    }
    return d->InTail(std::min(row, KnownRecords() - 1));
}

void TADOQuery::SettleTail()
{
    if (d->state == KeysState::Counting && d->InTail(RecordIndex(m_current)) && WaitForCount()) AnnounceSettled();
}

void TADOQuery::Settled()
{
    if (AfterEngineWait(&TADOQuery::Settled)) return;
    AnnounceSettled();
    RefreshIfStale();
}

bool TADOQuery::AfterEngineWait(void (TADOQuery::*later)())
{
    if (!jetdb::data::EngineWaiting()) return false;
    QTimer::singleShot(jetdb::data::kRetryAfterWaitMs, &d->context, [this, later] { (this->*later)(); });
    return true;
}

void TADOQuery::OthersChanged(const jetdb::seam::Changed& what)
{
    if (!Active() || !d->Keyset()) return;
    // Kept until the wait ends: the keys are what the statement in flight works on.
    if (what.all) {
        d->stale = true;
    } else if (!d->stale) {
        jetdb::seam::Changed pending = jetdb::seam::Changed::Keys(std::move(d->recheck));
        pending.Merge(what);
        d->stale = pending.all;
        d->recheck = std::move(pending.keys);
    }
    if (d->stale) d->recheck.clear();
    OthersChangesLater();
}

void TADOQuery::OthersChangesLater()
{
    if (AfterEngineWait(&TADOQuery::OthersChangesLater)) return;
    RefreshIfStale();
}

bool TADOQuery::OthersChangesWaiting() const { return Active() && (d->stale || !d->recheck.empty()); }

// A new row with nothing typed: others' news need not wait for it.
bool TADOQuery::BlankNewRow() const { return d->record.op == jetdb::data::EditRecord::Insert && !d->record.Modified(); }

void TADOQuery::RefreshIfStale()
{
    if (!Active() || (!d->stale && d->recheck.empty()) || d->state != KeysState::Settled ||
        (d->record.Active() && !BlankNewRow()))
        return;
    QObject* context = &d->context;
    // Only the keys others named, where the engine reads a few and the keys
    // stand in the order a full read would give them.
    if (!d->stale && d->keys.Ascending()) {
        std::unique_ptr<BackgroundCount> worker = d->source->RecheckInBackground(d->recheck, [this, context] {
            QMetaObject::invokeMethod(context, [this] { RecheckArrived(); }, Qt::QueuedConnection);
        });
        if (worker) {
            d->asked = std::move(d->recheck);
            d->recheck.clear();
            SetKeysState(KeysState::Rechecking, std::move(worker));
            return;
        }
    }
    d->stale = false;
    d->recheck.clear();
    SetKeysState(KeysState::Rereading, d->source->CountInBackground([this, context] {
        QMetaObject::invokeMethod(context, [this] { RefreshArrived(); }, Qt::QueuedConnection);
    }));
}

// The keys as the engine holds them now, the current row the same record
// where it is still there; what this dataset wrote meanwhile may be missing
// from them, so they are read once more then.
void TADOQuery::RefreshArrived()
{
    if (AfterEngineWait(&TADOQuery::RefreshArrived)) return;
    if (d->state != KeysState::Rereading) return;
    BackgroundCount::Result result = d->worker->Take();
    const bool wrote = d->wrote;
    SetKeysState(KeysState::Settled);
    if (result.error || wrote || (d->record.Active() && !BlankNewRow())) {
        d->stale = true;
        d->recheck.clear();
        if (!result.error) RefreshIfStale();
        return;
    }
    const qint64 key = m_current >= 0 && m_current < d->keys.size() ? d->keys[m_current] : -1;
    d->pristine.clear();
    d->keys = std::move(result.keys);
    d->cache.clear();
    KeysMoved(key);
    RefreshIfStale();
}

// Which of the keys others named are there now, as a full read would have
// them: a key there is in its place in key order and its row read again
// when shown, a key gone is gone. What the worker reads is the engine's
// word, never the announcement's.
void TADOQuery::RecheckArrived()
{
    if (AfterEngineWait(&TADOQuery::RecheckArrived)) return;
    if (d->state != KeysState::Rechecking) return;
    BackgroundCount::Result result = d->worker->Take();
    const bool wrote = d->wrote;
    std::vector<qint64> asked = std::move(d->asked);
    d->asked.clear();
    SetKeysState(KeysState::Settled);
    if (result.error) {
        // Its error is for the full read to meet, and say, where it matters.
        d->stale = true;
        d->recheck.clear();
        return;
    }
    // What this dataset wrote meanwhile may be what the read missed: asked again.
    if (wrote || (d->record.Active() && !BlankNewRow()) || !d->keys.Ascending()) {
        OthersChanged(jetdb::seam::Changed::Keys(std::move(asked)));
        return;
    }
    const qint64 key = m_current >= 0 && m_current < d->keys.size() ? d->keys[m_current] : -1;
    const std::vector<qint64> there = result.keys.Slice(0, result.keys.size());
    bool moved = false;
    for (const qint64 k : asked) {
        const bool now = std::binary_search(there.begin(), there.end(), k);
        const int at = d->keys.IndexOf(k);
        d->Forget(k);
        if (now && at < 0) d->keys.insert(d->keys.UpperBound(k), k);
        else if (!now && at >= 0) d->keys.erase(at);
        moved = moved || (now != (at >= 0));
    }
    d->pristine.clear();
    if (moved) KeysMoved(key);
    else Notify(deDataSetChange);
    RefreshIfStale();
}

void TADOQuery::KeysMoved(qint64 key)
{
    if (!d->record.Active()) {
        KeysReplaced(key, m_current);
        return;
    }
    // The blank new row stays where it was: at the end, or before the same record.
    const int at = key < 0 ? -1 : d->keys.IndexOf(key);
    d->record.insertPos = key < 0 ? KnownRecords() : at >= 0 ? at : std::min(m_current, KnownRecords());
    m_current = d->record.insertPos;
    CheckCurrent();
    Notify(deDataSetChange);
    Notify(deDataSetScroll, m_current);
}

void TADOQuery::KeysReplaced(qint64 key, int before)
{
    const int at = key < 0 ? -1 : d->keys.IndexOf(key);
    m_current = KnownRecords() == 0 ? -1 : at >= 0 ? at : std::clamp(before, 0, KnownRecords() - 1);
    m_bof = m_current <= 0;
    m_eof = KnownRecords() == 0;
    CheckCurrent();
    Notify(deDataSetChange);
    Notify(deDataSetScroll, m_current);
}

void TADOQuery::AnnounceSettled()
{
    if (!d->unannounced) return;
    d->unannounced = false;
    Notify(deCountSettled, m_current);
}

void TADOQuery::CountFinished()
{
    if (AfterEngineWait(&TADOQuery::CountFinished)) return;
    // A failed count waits until its result is needed, and is told then.
    if (d->state == KeysState::Counting && d->worker->Current() == BackgroundCount::State::Failed) return;
    WaitForCount();
}

// After triggers changed further rows: the keys and rows as the engine holds
// them, the current row the one with `key` where it is still there.
void TADOQuery::ReloadKeys(qint64 key)
{
    const int before = m_current;
    if (d->state == KeysState::Counting) SetKeysState(KeysState::Settled);  // what it counts is read again here
    d->unannounced = false;
    d->pristine.clear();
    d->source->ReadKeys(d->keys);
    d->cache.clear();
    KeysReplaced(key, before);
}

QString TADOQuery::KeysetTable() const { return Active() && d->Keyset() ? d->Shape().tableName : QString(); }

jetdb::seam::Table& TADOQuery::Source()
{
    if (!Active() || !d->Keyset())
        throw EDatabaseError(QStringLiteral("表の行を扱えません"), DbCause::WrongState,
                             QStringLiteral("データセットが表の行として開いていません"));
    return *d->source;
}

void TADOQuery::ShowStored(int pos, const std::vector<qint64>& keys)
{
    CheckActive();
    if (d->record.Active())
        throw EDatabaseError(QStringLiteral("保存した行を表示できません"), DbCause::WrongState, QStringLiteral("入力中の行があります"));
    if (keys.empty()) return;
    d->Writing();
    if (pos < 0 || pos >= KnownRecords()) {
        if (WaitForCount()) AnnounceSettled();  // the end is where the count says
        pos = KnownRecords();
    } else if (const qint64 at = d->KeyAt(pos); d->state == KeysState::Counting && pos >= d->keys.size()) {
        // Among the last rows: before the same one, once the count placed it.
        if (WaitForCount()) AnnounceSettled();
        const int found = at < 0 ? -1 : d->keys.IndexOf(at);
        pos = found >= 0 ? found : KnownRecords();
    }
    // As Post places one new row, each where it was pasted.
    for (size_t i = 0; i < keys.size(); ++i) {
        d->keys.insert(pos + static_cast<int>(i), keys[i]);
        if (d->state == KeysState::Counting) d->written.push_back(keys[i]);
    }
    m_current = pos + static_cast<int>(keys.size()) - 1;
    m_bof = m_current <= 0;
    CheckCurrent();
    Notify(deDataSetChange);
    Notify(deDataSetScroll, m_current);
    RefreshIfStale();
}

qint64 TADOQuery::RowKey(int row) const
{
    if (!Active() || !d->Keyset() || row < 0 || row >= DisplayRowCount()) return -1;
    const int rec = RecordIndex(row);
    return d->KeyAt(rec);
}

int TADOQuery::RowOfKey(qint64 key)
{
    if (!Active() || !d->Keyset()) return -1;
    RecordCount();
    const int rec = d->keys.IndexOf(key);
    if (rec < 0) return -1;
    const bool insertBefore = d->record.op == jetdb::data::EditRecord::Insert && d->record.insertPos <= rec;
    return insertBefore ? rec + 1 : rec;
}

std::unique_ptr<jetdb::data::Worker<jetdb::data::Found>> TADOQuery::Find(const jetdb::data::FindQuery& q,
                                                                         const jetdb::data::KeyRange& range,
                                                                         std::function<void()> done)
{
    CheckActive();
    if (!d->Keyset())
        throw EDatabaseError(QStringLiteral("行を検索できません"), DbCause::WrongState,
                             QStringLiteral("この SELECT の結果は1つの表の行ではないため、検索できません"));
    return d->source->Find(q, range, std::move(done));
}
