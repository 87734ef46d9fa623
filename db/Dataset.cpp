// TADOQuery: the dataset over a SELECT, its fields, moves and edits.
#include "db/DatasetImpl.h"

#include "db/Actions.h"
#include "db/FieldRules.h"
#include "db/SqlDialect.h"

#include <QScopeGuard>

#include <algorithm>

using jetdb::data::EditRecord;
using jetdb::data::Row;

namespace {

const QString kActionOpen = jetdb::action::OpenDataset();
const QString kActionSave = jetdb::action::SaveRow();
const QString kActionDelete = jetdb::action::DeleteRow();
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

QString FieldText(const TField& f) { return jetdb::FieldText(f.FieldName()); }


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

std::unique_ptr<TField> TADOQuery::NewField(const QString& name, const QString& decl, int index)
{
    auto f = std::make_unique<TField>();
    f->m_owner = this;
    f->m_name = name;
    f->m_declType = decl;
    f->m_index = index;
    const jetdb::data::FieldType t = jetdb::data::TypeFromDecl(decl);
    f->m_type = t.type;
    f->m_size = t.size;
    return f;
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
        Refuse(jetdb::action::ExecSql(), DbCause::WrongState, QStringLiteral("接続が設定されていません"));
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
    impl->source = link.Select(text, jetdb::sql::ParseSimpleSelect(text));
    const jetdb::seam::Shape& shape = impl->Shape();
    std::vector<std::unique_ptr<TField>> fields;
    for (const jetdb::seam::Column& c : shape.columns) {
        fields.push_back(NewField(c.name, c.decl, static_cast<int>(fields.size())));
        fields.back()->m_required = shape.keyset && c.notNull;
        fields.back()->m_readOnly = !shape.keyset;
    }
    // Nothing is announced before the dataset is whole.
    std::swap(d, impl);
    const auto restore = [&] { std::swap(d, impl); };
    try {
        if (shape.keyset) {
            // Another connection sees neither this one's open transaction
            // nor a file that is no longer at its path: then the keys are
            // read here.
            OpenKeys(link.Idle() && link.InPlace());
        } else {
            for (size_t i = 0; i < shape.whole.size(); ++i) d->keys.push_back(static_cast<qint64>(i));
        }
    } catch (...) {
        restore();
        throw;
    }
    m_readOnly = !shape.keyset;
    m_readOnlyReason = shape.readOnlyReason;
    if (shape.keyset && link.Has(jetdb::seam::Feature::AnnouncesChanges)) link.Watch(*d->source, [this](const jetdb::seam::Changed& what) { OthersChanged(what); });
    m_fields = std::move(fields);
    m_fetches = 0;
    m_current = d->keys.empty() ? -1 : 0;
    m_bof = true;
    m_eof = d->keys.empty();
    m_active = true;
    CheckCurrent();
    Notify(deDataSetChange);
}

void TADOQuery::Close()
{
    if (!Active()) return;
    if (m_connection && m_connection->Connected()) {
        jetdb::seam::Link& link = m_connection->Link();
        if (d->Keyset() && link.Has(jetdb::seam::Feature::AnnouncesChanges)) link.Unwatch();
        // Keys exactly the engine's stand for its next open of the table.
        if (d->Keyset() && !d->pristine.isEmpty() && d->state == KeysState::Settled)
            d->source->KeepKeys(std::move(d->keys), std::move(d->pristine));
    }
    d = std::make_unique<Impl>();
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
    if (!f) Refuse(QStringLiteral("%1が見つかりません").arg(jetdb::FieldText(name)), DbCause::NotFound);
    return *f;
}

bool TADOQuery::Modified() const { return d->record.Modified(); }

int TADOQuery::DisplayRowCount() const { return KnownRecords() + (State() == dsInsert ? 1 : 0); }

void TADOQuery::CheckCurrent() const
{
    Q_ASSERT(m_current == -1 ? DisplayRowCount() == 0 || !m_active : m_current >= 0 && m_current < DisplayRowCount());
}

// The stored record behind a display row; -1 for the inserted one.
int TADOQuery::RecordIndex(int row) const
{
    const int insertPos = d->record.insertPos;
    if (d->record.op != EditRecord::Insert || row < insertPos) return row;
    return row == insertPos ? -1 : row - 1;
}

QVariant TADOQuery::DisplayValue(int row, int field) { return ValueAt(row, field, true); }

QVariant TADOQuery::CachedValue(int row, int field) const
{
    if (!Active() || field < 0 || field >= FieldCount() || row < 0 || row >= DisplayRowCount()) return {};
    if (row == m_current && d->record.Active()) return d->record.current.at(static_cast<size_t>(field));
    const int rec = RecordIndex(row);
    if (rec < 0) return {};
    if (!d->Shape().keyset) return d->Shape().whole.at(static_cast<size_t>(rec)).at(static_cast<size_t>(field));
    const qint64 key = d->KeyAt(rec);
    if (key < 0) return {};
    const Row* r = d->Cached(key);
    return !r || r->empty() ? QVariant() : r->at(static_cast<size_t>(field));
}

bool TADOQuery::FetchDisplayRows(int first, int count)
{
    if (!Active() || !d->Keyset() || FieldCount() == 0) return true;
    // The window's keys in one walk of the bitmaps, walked again after a
    // read (which may settle the count): a lookup per row walks them from
    // the start, which grows with the table, on every notification.
    std::vector<qint64> window;
    int windowAt = 0;
    bool walked = false;
    const auto keyAt = [&](int rec) {
        if (!walked) {
            windowAt = std::clamp(first - 1, 0, d->keys.size());  // a row after the new one shows the record before
            window = d->keys.Slice(windowAt, std::clamp(first + count, windowAt, d->keys.size()) - windowAt);
            walked = true;
        }
        const int i = rec - windowAt;
        return i >= 0 && i < static_cast<int>(window.size()) ? window[static_cast<size_t>(i)] : d->KeyAt(rec);
    };
    const auto cached = [&](int row) {
        const int rec = RecordIndex(row);
        if (rec < 0 || (row == m_current && d->record.Active())) return true;
        const qint64 key = keyAt(rec);
        return key >= 0 && d->Cached(key) != nullptr;
    };
    bool complete = true;
    // A screen that moved reads its own rows, not a block beyond them.
    d->blockRows = std::clamp(count, 1, static_cast<int>(kFetchBlock));
    const auto blocks = qScopeGuard([this] { d->blockRows = kFetchBlock; });
    // The count may settle on the way and change how many rows there are.
    for (int row = std::max(first, 0); row < std::min(first + count, DisplayRowCount()); ++row) {
        if (cached(row)) continue;
        ValueAt(row, 0, true);
        walked = false;
        if (row < DisplayRowCount() && !cached(row)) complete = false;
    }
    return complete;
}

QVariant TADOQuery::ValueAt(int row, int field, bool forDisplay)
{
    if (!Active() || field < 0 || field >= FieldCount() || row < 0 || row >= DisplayRowCount()) return {};
    if (row == m_current && d->record.Active()) return d->record.current.at(static_cast<size_t>(field));
    const int rec = RecordIndex(row);
    if (!d->Shape().keyset) return d->Shape().whole.at(static_cast<size_t>(rec)).at(static_cast<size_t>(field));

    // Filling the screen never waits for another process's lock; a screen
    // is many rows, so after a failure the display shows them empty for a
    // moment instead of trying once per row.
    if (d->state == KeysState::Counting && d->KeyAt(rec) < 0) {
        if (forDisplay && d->fetchFailed.isValid() && !d->fetchFailed.hasExpired(kDisplayRetryMs)) return {};
        try {
            WaitForCount();
        } catch (...) {
            d->fetchFailed.start();
            throw;
        }
        if (rec >= d->keys.size()) return {};
    }

    const qint64 key = d->KeyAt(rec);
    if (const Row* r = d->Cached(key)) return r->empty() ? QVariant() : r->at(static_cast<size_t>(field));
    if (forDisplay && d->fetchFailed.isValid() && !d->fetchFailed.hasExpired(kDisplayRetryMs)) return {};
    if (forDisplay) {
        jetdb::seam::NoWait quick(m_connection->Link());
        try {
            d->FetchBlock(rec);
        } catch (const EDatabaseError& e) {
            if (e.Cause() != DbCause::Locked) throw;
            Refuse(kActionShow, DbCause::Locked, QStringLiteral("ほかのプロセスがデータベースをロックしています"));
        }
    } else {
        d->FetchBlock(rec);
    }
    ++m_fetches;
    const Row* r = d->Cached(key);
    return !r || r->empty() ? QVariant() : r->at(static_cast<size_t>(field));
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
    if (m_fields.at(static_cast<size_t>(field))->ReadOnly())
        Refuse(QStringLiteral("%1は変更できません").arg(FieldText(*m_fields[static_cast<size_t>(field)])), DbCause::ReadOnly);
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
    SettleTail();
    const int pos = atEnd ? KnownRecords() : std::max(m_current, 0);
    d->record.Begin(EditRecord::Insert, Row(m_fields.size()), pos);
    m_current = pos;
    CheckCurrent();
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
        const qint64 key = d->KeyAt(m_current);
        const jetdb::data::WriteResult r =
            writer.Update({.key = key, .changed = rec.changed, .values = values, .original = rec.original}, kActionSave);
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
        if (r.key != key && d->InTail(m_current)) {
            d->tail[static_cast<size_t>(m_current - d->TailAt())] = r.key;
            d->written.push_back(r.key);
        } else if (r.key != key) {
            d->keys.Replace(m_current, r.key);  // the ID is the row key
            if (d->state == KeysState::Counting) d->written.push_back(r.key);
        }
        d->Remember(r.key, values);
        reloadAt = r.otherRows ? r.key : -1;
        // What triggers changed besides cannot be taken back.
        if (r.otherRows) d->undo.Clear();
        else d->undo.Record({jetdb::data::Change::Updated, r.key, rec.original, values, rec.changed});
    } else {
        const jetdb::data::WriteResult r = writer.Insert(rec.changed, values, kActionSave);
        if (r.outcome != jetdb::data::WriteOutcome::Written)
            Refuse(kActionSave, DbCause::NotStored,
                   QStringLiteral("表のトリガーが行の追加を取り消したため、この行は保存されていません"));
        d->keys.insert(rec.insertPos, r.key);
        if (d->state == KeysState::Counting) d->written.push_back(r.key);
        d->Forget(r.key);  // read back with the engine's defaults and types
        reloadAt = r.otherRows ? r.key : -1;
        if (r.otherRows) {
            d->undo.Clear();
        } else {
            // Taking it back checks every column: one left to the engine is
            // read back as stored.
            Row stored = values;
            if (rec.Modified() && std::find(rec.changed.begin(), rec.changed.end(), false) != rec.changed.end()) {
                const auto read = writer.Fetch({r.key});
                if (const auto it = read.find(r.key); it != read.end()) stored = it->second;
            }
            d->undo.Record({jetdb::data::Change::Inserted, r.key, {}, std::move(stored), {}});
        }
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
    CheckCurrent();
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
    SettleTail();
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
        d->undo.Clear();
        ReloadKeys(-1);
        return;
    }
    d->undo.Record({jetdb::data::Change::Deleted, key, original, {}, {}});
    d->keys.erase(pos);
    // The last of the first keys went: the row after it is known once counted.
    if (d->state == KeysState::Counting && pos >= d->keys.size() && WaitForCount()) AnnounceSettled();
    m_current = KnownRecords() == 0 ? -1 : std::min(pos, KnownRecords() - 1);
    CheckCurrent();
    m_eof = KnownRecords() == 0;
    Notify(deRowDeleted, pos);
    Notify(deDataSetScroll, m_current);
}

void TADOQuery::Refresh()
{
    CheckBrowseMode();
    const int current = m_current;
    // The same table read again: its changes can still be taken back.
    jetdb::data::UndoList undo = std::move(d->undo);
    Close();
    Open();
    d->undo = std::move(undo);
    if (KnownRecords() > 0) {
        if (current >= d->keys.size() && WaitForCount()) AnnounceSettled();
        m_current = std::clamp(current, 0, KnownRecords() - 1);
        CheckCurrent();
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
    // Beyond the first keys a position is exact once counted; the last rows
    // are read at once, where the count then places them.
    if (d->state == KeysState::Counting && row >= d->keys.size()) {
        const int known = KnownRecords();
        const int beyond = row - (known - 1);  // >= 0: the end, or past it
        const int was = m_current;
        if (!ReachEnd(std::min(row, known - 1))) {
            WaitForCount();
            row += m_current - was;  // a move from a last row keeps its distance
        }
        if (beyond >= 0) row = KnownRecords() - 1 + beyond;
    }
    AnnounceSettled();
    const int count = KnownRecords();
    m_bof = row < 0 || count == 0;
    m_eof = row >= count || count == 0;
    const int target = count == 0 ? -1 : std::clamp(row, 0, count - 1);
    if (target == m_current) return;
    m_current = target;
    CheckCurrent();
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
    MoveToRow(KnownRecords() - 1);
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

bool TADOQuery::CanUndo() const { return Active() && d->undo.CanUndo(); }
bool TADOQuery::CanRedo() const { return Active() && d->undo.CanRedo(); }
void TADOQuery::Undo() { WriteBack(true); }
void TADOQuery::Redo() { WriteBack(false); }
void TADOQuery::BeginChanges() { d->undo.BeginStep(); }
void TADOQuery::EndChanges(bool keep) { d->undo.EndStep(keep); }

void TADOQuery::StoredRows(const std::vector<qint64>& keys, std::vector<std::vector<QVariant>> rows)
{
    if (keys.size() != rows.size()) return d->undo.Clear();  // not what was stored: nothing to take back
    d->undo.BeginStep();
    for (size_t i = 0; i < keys.size(); ++i)
        d->undo.Record({jetdb::data::Change::Inserted, keys[i], {}, std::move(rows[i]), {}});
    d->undo.EndStep(true);
}

void TADOQuery::WriteBack(bool undo)
{
    CheckActive();
    const QString action = undo ? QStringLiteral("元に戻せません") : QStringLiteral("やり直せません");
    if (State() != dsBrowse) Refuse(action, DbCause::WrongState, QStringLiteral("入力中の行を保存するか取り消してください"));
    m_connection->Link().CheckInPlace(action, QStringLiteral("どの行も変更されていません"));
    d->Writing();
    const qint64 key = undo ? d->undo.Undo(*d->source, *m_connection) : d->undo.Redo(*d->source, *m_connection);
    ReloadKeys(key);
}
