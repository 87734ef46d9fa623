// TADOQuery: the dataset over a SELECT, its fields, moves and edits.
#include "db/ADODB.h"

#include "db/BackgroundCount.h"
#include "db/ConnectionString.h"
#include "db/EditRecord.h"
#include "db/sqlcipher/Engine.h"
#include "db/FieldRules.h"
#include "db/Keyset.h"
#include "db/sqlcipher/RowFind.h"
#include "db/Seam.h"
#include "db/SqlDialect.h"

#include <QCache>
#include <QElapsedTimer>
#include <QObject>
#include <algorithm>
#include <climits>
#include <unordered_map>

using jetdb::data::BackgroundCount;
using jetdb::data::EditRecord;
using jetdb::data::Row;

namespace {

const QString kActionOpen = QStringLiteral("データセットを開けません");
const QString kActionSave = QStringLiteral("行を保存できません");
const QString kActionDelete = QStringLiteral("行を削除できません");
const QString kActionEdit = QStringLiteral("行を編集できません");
const QString kActionShow = QStringLiteral("行を表示できません");
const QString kRowLocked = QStringLiteral(
    "ほかのプロセスがデータベースをロックしているため、この行を読み込めず、いまは編集できません。"
    "入力した文字はこの行に入っていません。ロックが解除されてから入力し直してください");
// What a row the file at its path cannot take waits for: the window's one
// press opens that file again and keeps the row on screen there.
const QString kRowWaits = QStringLiteral(
    "この行はまだ保存されていません。「作成またはテーブル表示」を押すと、いまその場所にあるファイル"
    " (ないときは新しく作るファイル) を開き、この行をそこに新しい行として表示します。Esc キーで取り消すこともできます");

[[noreturn]] void Refuse(const QString& action, DbCause cause, const QString& reason = {})
{
    throw EDatabaseError(action, cause, reason);
}

QString FieldText(const TField& f) { return QStringLiteral("フィールド「%1」").arg(f.FieldName()); }

// The first keys Open reads itself; the rest are counted in the background.
constexpr int kHeadKeys = TADOQuery::kCacheRows;

}  // namespace

// --- TField ------------------------------------------------------------------

QVariant TField::Value() const { return m_owner->CurrentValue(m_index); }

QString TField::AsString() const
{
    const QVariant v = Value();
    return v.isValid() ? v.toString() : QString();
}

void TField::SetValue(const QVariant& v) { m_owner->SetFieldValue(m_index, v); }

// --- TADOQuery ---------------------------------------------------------------

struct TADOQuery::Impl {
    // Keyset: rowids in the engine's order. Otherwise every row, read-only.
    bool keyset = false;
    QString table;        // quoted
    QString tableName;    // as the SELECT names it
    QStringList columns;  // the fields' column names
    jetdb::data::Keyset keys;
    std::vector<Row> rows;

    // Fetched rows, bounded; QCache drops the least recently used first.
    // An empty row stands for one deleted behind the dataset's back.
    QCache<qint64, Row> cache{TADOQuery::kCacheRows};
    QElapsedTimer fetchFailed;  // since the last failed fetch, if it failed
    std::unique_ptr<jetdb::seam::Table> source;  // the engine's side
    jetdb::data::FindStatements finds;

    EditRecord record;

    bool unannounced = false;  // settled, data sources not yet told
    QObject context;           // the worker's result arrives through it
    // While counting: keys holds the first keys only, the rows after them
    // are guessed from the range, and the keys this dataset wrote since are
    // kept so the worker's keys never count them twice.
    struct Counting {
        qint64 headLast = 0;  // the last of the first keys
        QByteArray headStamp;  // the file's when they were read
        bool wrote = false;    // through this dataset since
        int tailGuess = 0;
        std::vector<qint64> written;
        std::unique_ptr<BackgroundCount> worker;  // none: read on the window's connection
    };
    // The table's keys as a closed dataset left them, with the file's stamp
    // they are the keys of: an open of the same table on a file the engine
    // says is unchanged since takes them instead of reading them again.
    struct Kept {
        QString table;
        QByteArray stamp;
        jetdb::data::Keyset keys;
    };
    std::unique_ptr<Kept> kept;  // handed from Close to the next Open
    // Set while keys are exactly the file's keys at this stamp: nothing
    // written through this dataset since.
    QByteArray pristine;
    // Before anything is written through this dataset.
    void Writing()
    {
        pristine.clear();
        if (counting) counting->wrote = true;
        wroteSinceRefresh = true;
    }

    std::unique_ptr<Counting> counting;
    // Reading the keys again after others changed the table.
    bool watching = false;  // the link tells this dataset of others' changes
    bool stale = false;     // others changed it since the keys were read
    bool wroteSinceRefresh = false;
    std::unique_ptr<BackgroundCount> refresh;  // last members: their workers stop first

    void Remember(qint64 key, Row values) { cache.insert(key, new Row(std::move(values))); }
    void Forget(qint64 key) { cache.remove(key); }
    const Row* Cached(qint64 key) const { return cache.object(key); }

    // Reads the aligned block of records around `rec` into the cache.
    void FetchBlock(int rec, int fieldCount);
    // The keyset's keys. With `background`, only the first keys are read
    // and `counting` tells whether the rest wait for a worker.
    void OpenKeyset(bool background);

    static std::unique_ptr<TField> NewField(TADOQuery* owner, const QString& name, const QString& decl, int index);
};

std::unique_ptr<TField> TADOQuery::Impl::NewField(TADOQuery* owner, const QString& name, const QString& decl, int index)
{
    auto f = std::make_unique<TField>();
    f->m_owner = owner;
    f->m_name = name;
    f->m_declType = decl;
    f->m_index = index;
    const jetdb::data::FieldType t = jetdb::data::TypeFromDecl(decl);
    f->m_type = t.type;
    f->m_size = t.size;
    return f;
}

void TADOQuery::Impl::OpenKeyset(bool background)
{
    if (!background) {
        source->ReadKeys(keys);
        return;
    }
    jetdb::seam::Head head = source->ReadHead(kHeadKeys, [this](const QByteArray& stamp) {
        return kept && kept->table == table && kept->stamp == stamp;
    });
    if (head.tookKept) {
        keys = std::move(kept->keys);
        kept.reset();
        pristine = std::move(head.stamp);
        return;
    }
    if (head.more) {
        counting = std::make_unique<Counting>();
        counting->headLast = head.keys.back();
        counting->headStamp = head.stamp;
        counting->tailGuess = head.tailGuess;
    }
    keys.AssignSorted(head.keys);
    if (!counting) pristine = std::move(head.stamp);
}

void TADOQuery::Impl::FetchBlock(int rec, int /*fieldCount*/)
{
    const int first = rec - rec % kFetchBlock;
    const int last = std::min(first + kFetchBlock, keys.size());
    std::vector<qint64> wanted;
    for (int i = first; i < last; ++i) wanted.push_back(keys[i]);
    std::unordered_map<qint64, Row> got;
    try {
        got = source->Fetch(wanted);
    } catch (...) {
        fetchFailed.start();
        throw;
    }
    fetchFailed.invalidate();
    for (int i = first; i < last; ++i) {
        auto it = got.find(keys[i]);
        // A row deleted behind our back shows empty until the next Open.
        Remember(keys[i], it == got.end() ? Row{} : std::move(it->second));
    }
}

TADOQuery::TADOQuery() : d(std::make_unique<Impl>())
{
    m_sql.OnChange = [this] { Close(); };
}

TADOQuery::~TADOQuery()
{
    m_sql.OnChange = nullptr;
    for (TDataSource* ds : std::vector<TDataSource*>(m_sources)) ds->SetDataSet(nullptr);
    if (m_connection) m_connection->Detach(this);
}

void TADOQuery::SetConnection(TADOConnection* c)
{
    if (c == m_connection) return;
    Close();
    if (m_connection) m_connection->Detach(this);
    m_connection = c;
    if (m_connection) m_connection->Attach(this);
}

void TADOQuery::ConnectionClosing() { Close(); }

void TADOQuery::Notify(TDataEvent e, int row)
{
    if (m_disableCount > 0) {
        m_pendingChange = true;
        return;
    }
    for (TDataSource* ds : std::vector<TDataSource*>(m_sources)) ds->Dispatch(e, row);
}

void TADOQuery::DisableControls() { ++m_disableCount; }

void TADOQuery::EnableControls()
{
    if (m_disableCount == 0) return;
    if (--m_disableCount == 0 && m_pendingChange) {
        m_pendingChange = false;
        Notify(deDataSetChange);
    }
}

void TADOQuery::CheckActive() const
{
    if (!m_active) Refuse(QStringLiteral("データセットが開かれていません"), DbCause::WrongState);
}

TDataSetState TADOQuery::State() const
{
    if (!m_active) return dsInactive;
    switch (d->record.op) {
    case EditRecord::Update: return dsEdit;
    case EditRecord::Insert: return dsInsert;
    case EditRecord::None: break;
    }
    return dsBrowse;
}

void TADOQuery::ExecSQL()
{
    if (!m_connection)
        Refuse(QStringLiteral("SQL 文を実行できません"), DbCause::WrongState, QStringLiteral("接続が設定されていません"));
    Close();
    m_connection->Execute(m_sql.Text());
}

void TADOQuery::Open()
{
    if (Active()) return;
    if (!m_connection) Refuse(kActionOpen, DbCause::WrongState, QStringLiteral("接続が設定されていません"));
    jetdb::seam::Link& link = m_connection->Link();
    const QString text = m_sql.Text();
    auto impl = std::make_unique<Impl>();
    impl->kept = std::move(d->kept);
    impl->source = link.Select(text, jetdb::sql::ParseSimpleSelect(text));
    jetdb::seam::Table& source = *impl->source;
    const bool keyset = source.keyset;
    std::vector<std::unique_ptr<TField>> fields;
    for (const jetdb::seam::Column& c : source.columns) {
        fields.push_back(Impl::NewField(this, c.name, c.decl, static_cast<int>(fields.size())));
        fields.back()->m_required = keyset && c.notNull;
        fields.back()->m_readOnly = !keyset;
    }
    if (keyset) {
        impl->keyset = true;
        impl->table = source.table;
        impl->tableName = source.tableName;
        for (const jetdb::seam::Column& c : source.columns) impl->columns << c.name;
        // Another connection sees neither this one's open transaction nor a
        // file that is no longer at its path: then the keys are read here.
        const bool background = !m_connection->InTransaction() && link.Idle() && m_connection->FileInPlace();
        impl->OpenKeyset(background);
    } else {
        impl->rows = std::move(source.whole);
        for (size_t i = 0; i < impl->rows.size(); ++i) impl->keys.push_back(static_cast<qint64>(i));
    }
    if (impl->counting) {
        QObject* context = &impl->context;
        impl->counting->worker = source.CountInBackground([this, context] {
            QMetaObject::invokeMethod(context, [this] { CountFinished(); }, Qt::QueuedConnection);
        });
    }

    m_readOnly = !keyset;
    m_readOnlyReason = source.readOnlyReason;
    if (keyset) {
        link.Watch(source, [this] { OthersChanged(); });
        impl->watching = true;
    }
    d = std::move(impl);
    m_fields = std::move(fields);
    m_fetches = 0;
    m_current = d->keys.empty() ? -1 : 0;
    m_bof = true;
    m_eof = d->keys.empty();
    m_active = true;
    Notify(deDataSetChange);
}

void TADOQuery::Close()
{
    if (!Active()) return;
    if (d->watching && m_connection && m_connection->Connected()) m_connection->Link().Unwatch();
    std::unique_ptr<Impl::Kept> kept = std::move(d->kept);
    if (!d->pristine.isEmpty()) kept.reset(new Impl::Kept{d->table, std::move(d->pristine), std::move(d->keys)});
    d = std::make_unique<Impl>();
    d->kept = std::move(kept);
    m_fields.clear();
    m_current = -1;
    m_bof = m_eof = true;
    m_active = false;
    Notify(deDataSetChange);
}

TField* TADOQuery::FindField(const QString& name)
{
    for (auto& f : m_fields)
        if (f->FieldName().compare(name, Qt::CaseInsensitive) == 0) return f.get();
    return nullptr;
}

TField& TADOQuery::FieldByName(const QString& name)
{
    TField* f = FindField(name);
    if (!f) Refuse(QStringLiteral("フィールド「%1」が見つかりません").arg(name), DbCause::NotFound);
    return *f;
}

bool TADOQuery::Modified() const { return d->record.Modified(); }

int TADOQuery::RecordCount()
{
    WaitForCount();
    return d->keys.size();
}

int TADOQuery::KnownRecords() const { return d->keys.size() + (d->counting ? d->counting->tailGuess : 0); }

bool TADOQuery::RecordCountKnown() const { return !d->counting; }

void TADOQuery::HoldBackgroundCounts(bool hold) { BackgroundCount::Hold(hold); }

int TADOQuery::DisplayRowCount() const { return KnownRecords() + (State() == dsInsert ? 1 : 0); }

// The keys after the first ones, as the worker read them, follow the first
// ones as this dataset has them now; a key it wrote itself since is already
// among them. A worker that failed is retried here, on the window's
// connection, so its error reaches whoever needs the result.
bool TADOQuery::WaitForCount()
{
    if (!d->counting) return false;
    Impl::Counting& c = *d->counting;
    jetdb::data::Keyset all;
    QByteArray stamp;
    bool read = false;
    if (c.worker) {
        BackgroundCount::Result result = c.worker->Take();
        c.worker.reset();
        // The worker opened the path: when another file is there now, it
        // may have read that one.
        if (!result.error && m_connection->FileInPlace()) {
            all = std::move(result.keys);
            stamp = std::move(result.stamp);
            read = true;
        }
    }
    if (!read) d->source->ReadKeys(all);
    if (!stamp.isEmpty() && stamp == c.headStamp && !c.wrote) {
        // The same state of the file both times and nothing written since:
        // the worker's keys are the dataset's, first ones included.
        d->keys = std::move(all);
        d->pristine = std::move(stamp);
    } else {
        jetdb::data::Keyset tail;
        tail.AppendFrom(all, all.UpperBound(c.headLast));
        for (qint64 key : c.written)
            if (const int at = tail.IndexOf(key); at >= 0) tail.erase(at);
        d->keys.AppendFrom(tail, 0);
    }
    d->counting.reset();
    d->unannounced = true;
    // Settled while painting, say: the data sources hear of it right after.
    QMetaObject::invokeMethod(&d->context, [this] { AnnounceSettled(); RefreshIfStale(); }, Qt::QueuedConnection);
    return true;
}

void TADOQuery::OthersChanged()
{
    if (!Active() || !d->keyset) return;
    d->stale = true;
    RefreshIfStale();
}

bool TADOQuery::OthersChangesWaiting() const { return Active() && d->stale; }

void TADOQuery::RefreshIfStale()
{
    if (!Active() || !d->stale || d->refresh || d->counting || d->record.Active()) return;
    d->stale = false;
    d->wroteSinceRefresh = false;
    QObject* context = &d->context;
    d->refresh = d->source->CountInBackground([this, context] {
        QMetaObject::invokeMethod(context, [this] { RefreshArrived(); }, Qt::QueuedConnection);
    });
}

// The keys as the server holds them now, the current row the same record
// where it is still there; what this dataset wrote meanwhile may be missing
// from them, so they are read once more then.
void TADOQuery::RefreshArrived()
{
    if (!d->refresh) return;
    BackgroundCount::Result result = d->refresh->Take();
    d->refresh.reset();
    if (result.error || d->wroteSinceRefresh || d->counting || d->record.Active()) {
        d->stale = true;
        if (!result.error) RefreshIfStale();
        return;
    }
    const qint64 key = m_current >= 0 && m_current < d->keys.size() ? d->keys[m_current] : -1;
    d->pristine.clear();
    d->keys = std::move(result.keys);
    KeysReplaced(key, m_current);
    RefreshIfStale();
}

void TADOQuery::KeysReplaced(qint64 key, int before)
{
    d->cache.clear();
    const int at = key < 0 ? -1 : d->keys.IndexOf(key);
    m_current = KnownRecords() == 0 ? -1 : at >= 0 ? at : std::clamp(before, 0, KnownRecords() - 1);
    m_bof = m_current <= 0;
    m_eof = KnownRecords() == 0;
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
    // A failed count waits until its result is needed, and is told then.
    if (d->counting && d->counting->worker && d->counting->worker->Current() == BackgroundCount::State::Failed) return;
    WaitForCount();
}

// The stored record behind a display row; -1 for the inserted one.
int TADOQuery::RecordIndex(int row) const
{
    const int insertPos = d->record.insertPos;
    if (d->record.op != EditRecord::Insert || row < insertPos) return row;
    return row == insertPos ? -1 : row - 1;
}

QString TADOQuery::KeysetTable() const { return Active() && d->keyset ? d->tableName : QString(); }

qint64 TADOQuery::RowKey(int row) const
{
    if (!Active() || !d->keyset || row < 0 || row >= DisplayRowCount()) return -1;
    const int rec = RecordIndex(row);
    return rec < 0 || rec >= d->keys.size() ? -1 : d->keys[rec];
}

int TADOQuery::RowOfKey(qint64 key)
{
    if (!Active() || !d->keyset) return -1;
    RecordCount();
    const int rec = d->keys.IndexOf(key);
    if (rec < 0) return -1;
    const bool insertBefore = d->record.op == EditRecord::Insert && d->record.insertPos <= rec;
    return insertBefore ? rec + 1 : rec;
}

jetdb::data::FindStatements& TADOQuery::FindStatements()
{
    CheckActive();
    return d->finds;
}

bool TADOQuery::EngineFinds() const { return Active() && d->keyset && d->source->FindsItself(); }

std::optional<qint64> TADOQuery::FindKey(const jetdb::data::FindQuery& q, const jetdb::data::KeyRange& range)
{
    CheckActive();
    return d->source->Find(q, range);
}

QVariant TADOQuery::DisplayValue(int row, int field) { return ValueAt(row, field, true); }

QVariant TADOQuery::CachedValue(int row, int field) const
{
    if (!Active() || field < 0 || field >= FieldCount() || row < 0 || row >= DisplayRowCount()) return {};
    if (row == m_current && d->record.Active()) return d->record.current.at(field);
    const int rec = RecordIndex(row);
    if (rec < 0) return {};
    if (!d->keyset) return d->rows.at(rec).at(field);
    if (rec >= d->keys.size()) return {};
    const Row* r = d->Cached(d->keys.at(rec));
    return !r || r->empty() ? QVariant() : r->at(field);
}

bool TADOQuery::FetchDisplayRows(int first, int count)
{
    if (!Active() || !d->keyset || FieldCount() == 0) return true;
    const auto cached = [this](int row) {
        const int rec = RecordIndex(row);
        return rec < 0 || (row == m_current && d->record.Active()) || (rec < d->keys.size() && d->Cached(d->keys.at(rec)));
    };
    bool complete = true;
    // The count may settle on the way and change how many rows there are.
    for (int row = std::max(first, 0); row < std::min(first + count, DisplayRowCount()); ++row) {
        if (cached(row)) continue;
        ValueAt(row, 0, true);
        if (row < DisplayRowCount() && !cached(row)) complete = false;
    }
    return complete;
}

QVariant TADOQuery::ValueAt(int row, int field, bool forDisplay)
{
    if (!Active() || field < 0 || field >= FieldCount() || row < 0 || row >= DisplayRowCount()) return {};
    if (row == m_current && d->record.Active()) return d->record.current.at(field);
    const int rec = RecordIndex(row);
    if (!d->keyset) return d->rows.at(rec).at(field);

    // Filling the screen never waits for another process's lock; a screen
    // is many rows, so after a failure the display shows them empty for a
    // moment instead of trying once per row.
    if (d->counting && rec >= d->keys.size()) {
        if (forDisplay && d->fetchFailed.isValid() && !d->fetchFailed.hasExpired(kDisplayRetryMs)) return {};
        try {
            WaitForCount();
        } catch (...) {
            d->fetchFailed.start();
            throw;
        }
        if (rec >= d->keys.size()) return {};
    }

    const qint64 key = d->keys.at(rec);
    if (const Row* r = d->Cached(key)) return r->empty() ? QVariant() : r->at(field);
    if (forDisplay && d->fetchFailed.isValid() && !d->fetchFailed.hasExpired(kDisplayRetryMs)) return {};
    if (forDisplay) {
        jetdb::seam::NoWait quick(m_connection->Link());
        try {
            d->FetchBlock(rec, FieldCount());
        } catch (const EDatabaseError& e) {
            if (e.Cause() != DbCause::Locked) throw;
            Refuse(kActionShow, DbCause::Locked, QStringLiteral("ほかのプロセスがデータベースをロックしています"));
        }
    } else {
        d->FetchBlock(rec, FieldCount());
    }
    ++m_fetches;
    const Row* r = d->Cached(key);
    return !r || r->empty() ? QVariant() : r->at(field);
}

QVariant TADOQuery::CurrentValue(int field)
{
    if (!Active() || m_current < 0) return {};
    return ValueAt(m_current, field, false);
}

std::vector<QVariant> TADOQuery::ReadRow(int row)
{
    Row values;
    for (int i = 0; i < FieldCount(); ++i) values.push_back(ValueAt(row, i, false));
    return values;
}

void TADOQuery::SetFieldValue(int field, const QVariant& v)
{
    if (!d->record.Active()) Refuse(QStringLiteral("データセットが編集モードではありません"), DbCause::WrongState);
    if (m_fields.at(field)->ReadOnly())
        Refuse(QStringLiteral("%1は変更できません").arg(FieldText(*m_fields[field])), DbCause::ReadOnly);
    d->record.Set(static_cast<size_t>(field), v);
    Notify(deRecordChange, m_current);
}

void TADOQuery::CheckBrowseMode()
{
    CheckActive();
    if (d->record.Active()) {
        if (Modified()) Post();
        else Cancel();
    }
}

void TADOQuery::CheckWritable(const char* what) const
{
    if (m_readOnly)
        Refuse(QStringLiteral("このデータセットは読み取り専用のため%1").arg(QString::fromUtf8(what)), DbCause::ReadOnly,
               m_readOnlyReason);
}

void TADOQuery::Edit()
{
    CheckActive();
    if (d->record.Active()) return;
    CheckWritable("編集できません");
    if (KnownRecords() == 0) {
        Append();
        return;
    }
    Row values;
    try {
        values = ReadRow(m_current);
    } catch (const EDatabaseError& e) {
        if (e.Cause() != DbCause::Locked) throw;
        Refuse(kActionEdit, DbCause::Locked, kRowLocked);
    }
    d->record.Begin(EditRecord::Update, std::move(values));
    Notify(deStateChange, m_current);
}

bool TADOQuery::TryEdit()
{
    CheckActive();
    jetdb::seam::NoWait quick(m_connection->Link());
    try {
        Edit();
        return true;
    } catch (const EDatabaseError& e) {
        if (e.Cause() != DbCause::Locked) throw;
        return false;
    }
}

void TADOQuery::Insert() { BeginInsert(false); }
void TADOQuery::Append() { BeginInsert(true); }

void TADOQuery::BeginInsert(bool atEnd)
{
    CheckBrowseMode();
    CheckWritable("行を追加できません");
    if (atEnd && WaitForCount()) AnnounceSettled();  // the end is where the count says
    const int pos = atEnd ? KnownRecords() : std::max(m_current, 0);
    d->record.Begin(EditRecord::Insert, Row(m_fields.size()), pos);
    m_current = pos;
    if (atEnd) m_eof = true;
    Notify(deRowInserted, m_current);
    Notify(deStateChange, m_current);
    Notify(deDataSetScroll, m_current);
}

// The record's values as they will be stored, all checked before anything
// is written.
std::vector<QVariant> TADOQuery::CheckedValues() const
{
    const EditRecord& rec = d->record;
    Row values(m_fields.size());
    for (size_t i = 0; i < m_fields.size(); ++i) {
        values[i] = rec.changed[i] ? jetdb::data::Convert(*m_fields[i], rec.current[i]) : rec.original[i];
        if (m_fields[i]->Required() && !values[i].isValid())
            Refuse(kActionSave, DbCause::Required, QStringLiteral("%1には値が必要です").arg(FieldText(*m_fields[i])));
    }
    return values;
}

void TADOQuery::Post()
{
    CheckActive();
    if (!d->record.Active()) return;
    const Row values = CheckedValues();
    const EditRecord& rec = d->record;
    m_connection->Link().CheckInPlace(kActionSave, kRowWaits);
    d->Writing();
    jetdb::seam::Table& writer = *d->source;
    qint64 reloadAt = -1;  // triggers changed other rows: read again, at this row
    if (rec.op == EditRecord::Update) {
        if (!rec.Modified()) {
            Cancel();
            return;
        }
        const qint64 key = d->keys.at(m_current);
        const jetdb::data::WriteResult r = writer.Update(key, rec.changed, values, rec.original, kActionSave);
        if (r.outcome == jetdb::data::WriteOutcome::Ignored)
            Refuse(kActionSave, DbCause::NotStored,
                   QStringLiteral("表のトリガーが変更を取り消したため、この行は保存されていません"));
        if (r.outcome != jetdb::data::WriteOutcome::Written) {
            d->Forget(key);  // Esc then shows what the row holds now
            Refuse(kActionSave, DbCause::Moved,
                   r.outcome == jetdb::data::WriteOutcome::Changed
                       ? QStringLiteral("この行は読み込んだ後にほかのユーザーが変更しています。Esc キーで取り消すと現在の内容を表示します")
                       : QStringLiteral("この行は読み込んだ後にほかのユーザーが削除しています"));
        }
        d->Forget(key);
        if (r.key != key) {
            d->keys.Replace(m_current, r.key);  // the ID is the row key
            if (d->counting) d->counting->written.push_back(r.key);
        }
        d->Remember(r.key, values);
        reloadAt = r.otherRows ? r.key : -1;
    } else {
        const jetdb::data::WriteResult r = writer.Insert(rec.changed, values, kActionSave);
        if (r.outcome != jetdb::data::WriteOutcome::Written)
            Refuse(kActionSave, DbCause::NotStored,
                   QStringLiteral("表のトリガーが行の追加を取り消したため、この行は保存されていません"));
        d->keys.insert(rec.insertPos, r.key);
        if (d->counting) d->counting->written.push_back(r.key);
        d->Forget(r.key);  // read back with the engine's defaults and types
        reloadAt = r.otherRows ? r.key : -1;
    }
    d->record.Clear();
    Notify(deRecordChange, m_current);
    Notify(deStateChange, m_current);
    if (reloadAt >= 0) ReloadKeys(reloadAt);
    RefreshIfStale();
}

void TADOQuery::Cancel()
{
    const TDataSetState was = State();
    const int pos = d->record.insertPos;
    if (!d->record.Active()) return;
    d->record.Clear();
    if (was == dsEdit) {
        Notify(deRecordChange, m_current);
        Notify(deStateChange, m_current);
        RefreshIfStale();
        return;
    }
    m_current = KnownRecords() == 0 ? -1 : std::min(pos, KnownRecords() - 1);
    Notify(deRowDeleted, pos);
    Notify(deStateChange, m_current);
    Notify(deDataSetScroll, m_current);
    RefreshIfStale();
}

void TADOQuery::Delete()
{
    CheckActive();
    if (State() == dsInsert) {
        Cancel();
        return;
    }
    if (State() == dsEdit) Cancel();
    CheckWritable("行を削除できません");
    if (KnownRecords() == 0) Refuse(kActionDelete, DbCause::NotFound, QStringLiteral("削除する行がありません"));
    const int pos = m_current;
    const qint64 key = d->keys.at(pos);
    const Row original = ReadRow(pos);
    m_connection->Link().CheckInPlace(kActionDelete, QStringLiteral("行は削除されていません"));
    d->Writing();
    jetdb::seam::Table& writer = *d->source;
    const jetdb::data::WriteResult r = writer.Delete(key, original, kActionDelete);
    if (r.outcome == jetdb::data::WriteOutcome::Ignored)
        Refuse(kActionDelete, DbCause::NotStored, QStringLiteral("表のトリガーが削除を取り消したため、この行は削除されていません"));
    d->Forget(key);
    if (r.outcome != jetdb::data::WriteOutcome::Written) {
        Notify(deRecordChange, pos);
        Refuse(kActionDelete, DbCause::Moved, QStringLiteral("この行は読み込んだ後にほかのユーザーが変更または削除しています"));
    }
    if (r.otherRows) {
        ReloadKeys(-1);
        return;
    }
    d->keys.erase(pos);
    // The last of the first keys went: the row after it is known once counted.
    if (d->counting && pos >= d->keys.size() && WaitForCount()) AnnounceSettled();
    m_current = KnownRecords() == 0 ? -1 : std::min(pos, KnownRecords() - 1);
    m_eof = KnownRecords() == 0;
    Notify(deRowDeleted, pos);
    Notify(deDataSetScroll, m_current);
}

// After triggers changed further rows: the keys and rows as the file holds
// them, the current row the one with `key` where it is still there.
void TADOQuery::ReloadKeys(qint64 key)
{
    const int before = m_current;
    d->counting.reset();  // what it counts is read again here
    d->unannounced = false;
    d->pristine.clear();
    d->source->ReadKeys(d->keys);
    KeysReplaced(key, before);
}

void TADOQuery::Refresh()
{
    CheckBrowseMode();
    const int current = m_current;
    Close();
    Open();
    if (KnownRecords() > 0) {
        if (current >= d->keys.size() && WaitForCount()) AnnounceSettled();
        m_current = std::clamp(current, 0, KnownRecords() - 1);
        Notify(deDataSetScroll, m_current);
    }
}

void TADOQuery::MoveToRow(int row)
{
    CheckActive();
    if (row == m_current && State() != dsBrowse) return;
    // Dropping an untouched insert above the target moves the target up.
    if (State() == dsInsert && !Modified() && row > d->record.insertPos) --row;
    CheckBrowseMode();
    // Beyond the first keys a position is exact once counted.
    if (d->counting && row >= d->keys.size()) WaitForCount();
    AnnounceSettled();
    const int count = KnownRecords();
    m_bof = row < 0 || count == 0;
    m_eof = row >= count || count == 0;
    const int target = count == 0 ? -1 : std::clamp(row, 0, count - 1);
    if (target == m_current) return;
    m_current = target;
    Notify(deDataSetScroll, m_current);
}

// As the toolkit's datasets do, First leaves Bof set and Last leaves Eof set.
void TADOQuery::First()
{
    MoveToRow(0);
    m_bof = true;
}

void TADOQuery::Last()
{
    MoveToRow(RecordCount() - 1);
    m_eof = true;
}
void TADOQuery::Next() { MoveToRow(m_current + 1); }
void TADOQuery::Prior() { MoveToRow(m_current - 1); }

int TADOQuery::MoveBy(int distance)
{
    const int before = m_current;
    MoveToRow(m_current + distance);
    return m_current - before;
}

void TADOQuery::SetRecNo(int recNo) { MoveToRow(recNo - 1); }

void TADOQuery::Unlink(TDataSource* ds) { std::erase(m_sources, ds); }
