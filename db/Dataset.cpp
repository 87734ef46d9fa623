// TADOQuery: the dataset over a SELECT, its fields, moves and edits.
#include "db/ADODB.h"

#include "db/EditRecord.h"
#include "db/Engine.h"
#include "db/FieldRules.h"
#include "db/Keyset.h"
#include "db/RowWriter.h"
#include "db/SqlDialect.h"

#include <QCache>
#include <QElapsedTimer>
#include <algorithm>
#include <unordered_map>

using jetdb::data::EditRecord;
using jetdb::data::Row;
using jetdb::data::RowWriter;
using jetdb::engine::Database;
using jetdb::engine::Statement;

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

qint64 Scalar(Database& db, const QString& sql, const QString& action)
{
    Statement st = db.Prepare(sql, action);
    return st.Step() ? st.ColumnInt64(0) : 0;
}

// Reads a table's row keys in table order, which is rowid order. Counting is
// the engine's cheapest pass over a table (it walks the smallest b-tree
// without decoding a row), and when the keys then turn out to be one
// unbroken range nothing more is read. Otherwise the keys come from the
// narrowest b-tree the engine picks and are sorted here: reading them in
// rowid order would decrypt every page of the table itself.
void ReadKeys(Database& db, const QString& table, const QString& action, jetdb::data::Keyset& keys)
{
    // One snapshot for all reads, inside a transaction or not.
    db.Exec(QStringLiteral("SAVEPOINT jetdb_keys"), action);
    try {
        const qint64 count = Scalar(db, QStringLiteral("SELECT count(*) FROM %1").arg(table), action);
        const qint64 lo = count ? Scalar(db, QStringLiteral("SELECT min(rowid) FROM %1").arg(table), action) : 0;
        const qint64 hi = count ? Scalar(db, QStringLiteral("SELECT max(rowid) FROM %1").arg(table), action) : -1;
        if (hi - lo + 1 == count) {
            keys.AssignRange(lo, static_cast<int>(count));
        } else {
            std::vector<qint64> all;
            all.reserve(static_cast<size_t>(count));
            Statement st = db.Prepare(QStringLiteral("SELECT rowid FROM %1").arg(table), action);
            while (st.Step()) all.push_back(st.ColumnInt64(0));
            if (!std::is_sorted(all.begin(), all.end())) std::sort(all.begin(), all.end());
            keys.AssignSorted(all);
        }
        db.Exec(QStringLiteral("RELEASE jetdb_keys"), action);
    } catch (...) {
        try {
            db.Exec(QStringLiteral("ROLLBACK TO jetdb_keys"), action);
            db.Exec(QStringLiteral("RELEASE jetdb_keys"), action);
        } catch (...) {
            // The first error is the one to report.
        }
        throw;
    }
}

enum class Kind { None, Table, WithoutRowid, View };

// What `name` is in the connection's main file.
Kind KindOf(Database& db, const QString& name, const QString& action)
{
    if (name.isEmpty()) return Kind::None;
    Statement st = db.Prepare(
        QStringLiteral("SELECT type, wr FROM pragma_table_list WHERE schema = 'main' AND name = ?1 COLLATE NOCASE"), action);
    st.Bind(1, name);
    if (!st.Step()) return Kind::None;
    const QString type = st.Column(0).toString();
    if (type == QLatin1String("view")) return Kind::View;
    if (type != QLatin1String("table")) return Kind::None;
    return st.ColumnInt64(1) ? Kind::WithoutRowid : Kind::Table;
}

// Why a dataset of that kind takes no changes.
QString ReadOnlyReason(Kind kind, const QString& name)
{
    switch (kind) {
    case Kind::View: return QStringLiteral("「%1」はビューで、このプログラムでは行を変更できません").arg(name);
    case Kind::WithoutRowid:
        return QStringLiteral("表「%1」は WITHOUT ROWID の表で、このプログラムは行を特定できないため変更できません").arg(name);
    default: return QStringLiteral("この SELECT の結果は1つの表の行ではないため、変更できません");
    }
}

struct Column {
    QString name, decl;
    bool notNull;
};

std::vector<Column> TableColumns(Database& db, const QString& table, const QString& action)
{
    std::vector<Column> columns;
    Statement info = db.Prepare(QStringLiteral("PRAGMA table_info(%1)").arg(table), action);
    while (info.Step())
        columns.push_back({info.Column(1).toString(), info.Column(2).toString(),
                           info.Column(3).toLongLong() != 0 || info.Column(5).toLongLong() != 0});
    return columns;
}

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
    QStringList columns;  // the fields' column names
    jetdb::data::Keyset keys;
    std::vector<Row> rows;

    // Fetched rows, bounded; QCache drops the least recently used first.
    // An empty row stands for one deleted behind the dataset's back.
    QCache<qint64, Row> cache{TADOQuery::kCacheRows};
    QElapsedTimer fetchFailed;  // since the last failed fetch, if it failed
    Statement fetch;

    EditRecord record;

    void Remember(qint64 key, Row values) { cache.insert(key, new Row(std::move(values))); }
    void Forget(qint64 key) { cache.remove(key); }
    const Row* Cached(qint64 key) { return cache.object(key); }

    // Reads the aligned block of records around `rec` into the cache.
    void FetchBlock(int rec, int fieldCount);
    // The fields of the keyset over `shape`, its keys and its fetch statement.
    std::vector<std::unique_ptr<TField>> OpenKeyset(Database& db, const jetdb::sql::SimpleSelect& shape,
                                                    TADOQuery* owner);
    // The fields of any other SELECT, and all its rows.
    std::vector<std::unique_ptr<TField>> ReadWhole(Statement& select, TADOQuery* owner);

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

std::vector<std::unique_ptr<TField>> TADOQuery::Impl::OpenKeyset(Database& db, const jetdb::sql::SimpleSelect& shape,
                                                                 TADOQuery* owner)
{
    keyset = true;
    table = jetdb::sql::QuoteName(shape.table);
    const std::vector<Column> all = TableColumns(db, table, kActionOpen);
    QStringList wanted = shape.columns;
    if (wanted.isEmpty())
        for (const Column& c : all) wanted << c.name;
    std::vector<std::unique_ptr<TField>> fields;
    QStringList quoted;
    for (const QString& w : wanted) {
        const auto it = std::find_if(all.begin(), all.end(),
                                     [&](const Column& c) { return c.name.compare(w, Qt::CaseInsensitive) == 0; });
        if (it == all.end()) Refuse(kActionOpen, DbCause::NotFound, QStringLiteral("列「%1」がありません").arg(w));
        fields.push_back(NewField(owner, it->name, it->decl, static_cast<int>(fields.size())));
        fields.back()->m_required = it->notNull;
        columns << it->name;
        quoted << jetdb::sql::QuoteName(it->name);
    }
    ReadKeys(db, table, kActionOpen, keys);
    QStringList marks;
    for (int i = 1; i <= kFetchBlock; ++i) marks << QStringLiteral("?%1").arg(i);
    fetch = db.Prepare(QStringLiteral("SELECT rowid, %1 FROM %2 WHERE rowid IN (%3)")
                           .arg(quoted.join(QStringLiteral(", ")), table, marks.join(u',')),
                       kActionOpen);
    return fields;
}

std::vector<std::unique_ptr<TField>> TADOQuery::Impl::ReadWhole(Statement& select, TADOQuery* owner)
{
    std::vector<std::unique_ptr<TField>> fields;
    for (int i = 0; i < select.ColumnCount(); ++i) {
        fields.push_back(NewField(owner, select.ColumnName(i), select.ColumnDeclType(i), i));
        fields.back()->m_readOnly = true;
    }
    while (select.Step()) {
        Row r;
        for (int i = 0; i < select.ColumnCount(); ++i) r.push_back(select.Column(i));
        rows.push_back(std::move(r));
        keys.push_back(static_cast<qint64>(keys.size()));
    }
    return fields;
}

void TADOQuery::Impl::FetchBlock(int rec, int fieldCount)
{
    const int first = rec - rec % kFetchBlock;
    const int last = std::min(first + kFetchBlock, keys.size());
    fetch.Reset();
    fetch.ClearBindings();
    for (int i = first; i < last; ++i) fetch.Bind(i - first + 1, keys[i]);
    std::unordered_map<qint64, Row> got;
    try {
        while (fetch.Step()) {
            Row r;
            for (int c = 0; c < fieldCount; ++c) r.push_back(fetch.Column(c + 1));
            got.emplace(fetch.ColumnInt64(0), std::move(r));
        }
    } catch (...) {
        fetch.Reset();
        fetchFailed.start();
        throw;
    }
    fetch.Reset();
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
    if (m_state == dsInactive) Refuse(QStringLiteral("データセットが開かれていません"), DbCause::WrongState);
}

void TADOQuery::SetState(TDataSetState s)
{
    if (s == m_state) return;
    m_state = s;
    Notify(deStateChange, m_current);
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
    Database& db = m_connection->Engine();
    const QString text = m_sql.Text();
    auto impl = std::make_unique<Impl>();
    // Preparing the statement as written reports a missing table or column.
    Statement select = db.Prepare(jetdb::sql::Translate(text), kActionOpen);
    const jetdb::sql::SimpleSelect shape = jetdb::sql::ParseSimpleSelect(text);
    const Kind kind = KindOf(db, shape.table, kActionOpen);
    const bool keyset = kind == Kind::Table;
    std::vector<std::unique_ptr<TField>> fields =
        keyset ? impl->OpenKeyset(db, shape, this) : impl->ReadWhole(select, this);

    m_readOnly = !keyset;
    m_readOnlyReason = keyset ? QString() : ReadOnlyReason(kind, shape.table);
    d = std::move(impl);
    m_fields = std::move(fields);
    m_fetches = 0;
    m_current = d->keys.empty() ? -1 : 0;
    m_bof = true;
    m_eof = d->keys.empty();
    m_state = dsBrowse;
    Notify(deDataSetChange);
}

void TADOQuery::Close()
{
    if (!Active()) return;
    d = std::make_unique<Impl>();
    m_fields.clear();
    m_current = -1;
    m_bof = m_eof = true;
    m_state = dsInactive;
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

int TADOQuery::RecordCount() const { return d->keys.size(); }

int TADOQuery::DisplayRowCount() const { return RecordCount() + (m_state == dsInsert ? 1 : 0); }

// The stored record behind a display row; -1 for the inserted one.
int TADOQuery::RecordIndex(int row) const
{
    const int insertPos = d->record.insertPos;
    if (d->record.op != EditRecord::Insert || row < insertPos) return row;
    return row == insertPos ? -1 : row - 1;
}

QVariant TADOQuery::DisplayValue(int row, int field) { return ValueAt(row, field, true); }

QVariant TADOQuery::ValueAt(int row, int field, bool forDisplay)
{
    if (!Active() || field < 0 || field >= FieldCount() || row < 0 || row >= DisplayRowCount()) return {};
    if (row == m_current && d->record.Active()) return d->record.current.at(field);
    const int rec = RecordIndex(row);
    if (!d->keyset) return d->rows.at(rec).at(field);

    const qint64 key = d->keys.at(rec);
    if (const Row* r = d->Cached(key)) return r->empty() ? QVariant() : r->at(field);

    // Filling the screen never waits for another process's lock; a paint
    // asks for many cells, so after a failure the display shows them empty
    // for a moment instead of trying once per cell.
    constexpr qint64 kDisplayRetryMs = 1000;
    if (forDisplay && d->fetchFailed.isValid() && !d->fetchFailed.hasExpired(kDisplayRetryMs)) return {};
    if (forDisplay) {
        Database::NoWait quick(m_connection->Engine());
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
    if (RecordCount() == 0) {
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
    SetState(dsEdit);
}

bool TADOQuery::TryEdit()
{
    CheckActive();
    Database::NoWait quick(m_connection->Engine());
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
    const int pos = atEnd ? RecordCount() : std::max(m_current, 0);
    d->record.Begin(EditRecord::Insert, Row(m_fields.size()), pos);
    m_current = pos;
    if (atEnd) m_eof = true;
    m_state = dsInsert;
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
    m_connection->Engine().CheckFileInPlace(kActionSave, kRowWaits);
    RowWriter writer(m_connection->Engine(), d->table, d->columns);
    qint64 reloadAt = -1;  // triggers changed other rows: read again, at this row
    if (rec.op == EditRecord::Update) {
        if (!rec.Modified()) {
            Cancel();
            return;
        }
        const qint64 key = d->keys.at(m_current);
        const RowWriter::Result r = writer.Update(key, rec.changed, values, rec.original, kActionSave);
        if (r.outcome == RowWriter::Outcome::Ignored)
            Refuse(kActionSave, DbCause::NotStored,
                   QStringLiteral("表のトリガーが変更を取り消したため、この行は保存されていません"));
        if (r.outcome != RowWriter::Outcome::Written) {
            d->Forget(key);  // Esc then shows what the row holds now
            Refuse(kActionSave, DbCause::Moved,
                   r.outcome == RowWriter::Outcome::Changed
                       ? QStringLiteral("この行は読み込んだ後にほかのユーザーが変更しています。Esc キーで取り消すと現在の内容を表示します")
                       : QStringLiteral("この行は読み込んだ後にほかのユーザーが削除しています"));
        }
        d->Forget(key);
        if (r.key != key) d->keys.Replace(m_current, r.key);  // the ID is the row key
        d->Remember(r.key, values);
        reloadAt = r.otherRows ? r.key : -1;
    } else {
        const RowWriter::Result r = writer.Insert(rec.changed, values, kActionSave);
        if (r.outcome != RowWriter::Outcome::Written)
            Refuse(kActionSave, DbCause::NotStored,
                   QStringLiteral("表のトリガーが行の追加を取り消したため、この行は保存されていません"));
        d->keys.insert(rec.insertPos, r.key);
        d->Forget(r.key);  // read back with the engine's defaults and types
        reloadAt = r.otherRows ? r.key : -1;
    }
    d->record.Clear();
    m_state = dsBrowse;
    Notify(deRecordChange, m_current);
    Notify(deStateChange, m_current);
    if (reloadAt >= 0) ReloadKeys(reloadAt);
}

void TADOQuery::Cancel()
{
    const TDataSetState was = m_state;
    const int pos = d->record.insertPos;
    if (!d->record.Active()) return;
    d->record.Clear();
    m_state = dsBrowse;
    if (was == dsEdit) {
        Notify(deRecordChange, m_current);
        Notify(deStateChange, m_current);
        return;
    }
    m_current = RecordCount() == 0 ? -1 : std::min(pos, RecordCount() - 1);
    Notify(deRowDeleted, pos);
    Notify(deStateChange, m_current);
    Notify(deDataSetScroll, m_current);
}

void TADOQuery::Delete()
{
    CheckActive();
    if (m_state == dsInsert) {
        Cancel();
        return;
    }
    if (m_state == dsEdit) Cancel();
    CheckWritable("行を削除できません");
    if (RecordCount() == 0) Refuse(kActionDelete, DbCause::NotFound, QStringLiteral("削除する行がありません"));
    const int pos = m_current;
    const qint64 key = d->keys.at(pos);
    const Row original = ReadRow(pos);
    m_connection->Engine().CheckFileInPlace(kActionDelete, QStringLiteral("行は削除されていません"));
    RowWriter writer(m_connection->Engine(), d->table, d->columns);
    const RowWriter::Result r = writer.Delete(key, original, kActionDelete);
    if (r.outcome == RowWriter::Outcome::Ignored)
        Refuse(kActionDelete, DbCause::NotStored, QStringLiteral("表のトリガーが削除を取り消したため、この行は削除されていません"));
    d->Forget(key);
    if (r.outcome != RowWriter::Outcome::Written) {
        Notify(deRecordChange, pos);
        Refuse(kActionDelete, DbCause::Moved, QStringLiteral("この行は読み込んだ後にほかのユーザーが変更または削除しています"));
    }
    if (r.otherRows) {
        ReloadKeys(-1);
        return;
    }
    d->keys.erase(pos);
    m_current = RecordCount() == 0 ? -1 : std::min(pos, RecordCount() - 1);
    m_eof = RecordCount() == 0;
    Notify(deRowDeleted, pos);
    Notify(deDataSetScroll, m_current);
}

// After triggers changed further rows: the keys and rows as the file holds
// them, the current row the one with `key` where it is still there.
void TADOQuery::ReloadKeys(qint64 key)
{
    const int before = m_current;
    ReadKeys(m_connection->Engine(), d->table, kActionOpen, d->keys);
    d->cache.clear();
    const int at = key < 0 ? -1 : d->keys.IndexOf(key);
    m_current = RecordCount() == 0 ? -1 : at >= 0 ? at : std::clamp(before, 0, RecordCount() - 1);
    m_bof = m_current <= 0;
    m_eof = RecordCount() == 0;
    Notify(deDataSetChange);
    Notify(deDataSetScroll, m_current);
}

void TADOQuery::Refresh()
{
    CheckBrowseMode();
    const int current = m_current;
    Close();
    Open();
    if (RecordCount() > 0) {
        m_current = std::clamp(current, 0, RecordCount() - 1);
        Notify(deDataSetScroll, m_current);
    }
}

void TADOQuery::MoveToRow(int row)
{
    CheckActive();
    if (row == m_current && m_state != dsBrowse) return;
    // Dropping an untouched insert above the target moves the target up.
    if (m_state == dsInsert && !Modified() && row > d->record.insertPos) --row;
    CheckBrowseMode();
    const int count = RecordCount();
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
