#include "db/ADODB.h"

#include "db/ConnectionString.h"
#include "db/Engine.h"
#include "db/SqlDialect.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <algorithm>
#include <list>
#include <optional>
#include <stdexcept>
#include <unordered_map>

using jetdb::engine::Database;
using jetdb::engine::Statement;

namespace {

const QString kActionRead = QStringLiteral("データを読み取れません");
const QString kActionSave = QStringLiteral("行を保存できません");
const QString kActionDelete = QStringLiteral("行を削除できません");

[[noreturn]] void Refuse(const QString& action, DbCause cause, const QString& reason = {})
{
    throw EDatabaseError(action, cause, reason);
}

QString FieldText(const TField& f) { return QStringLiteral("フィールド「%1」").arg(f.FieldName()); }

void TypeFromDecl(const QString& decl, TFieldType& type, int& size)
{
    const QString d = decl.trimmed().toUpper();
    size = 0;
    if (d.contains(QLatin1String("INT")) || d == QLatin1String("LONG")) {
        type = ftInteger;
    } else if (d.startsWith(QLatin1String("VARCHAR")) || d.startsWith(QLatin1String("CHAR")) ||
               d.startsWith(QLatin1String("TEXT")) || d.startsWith(QLatin1String("NVARCHAR")) ||
               d.startsWith(QLatin1String("NCHAR")) || d.contains(QLatin1String("CLOB"))) {
        type = ftWideString;
        const auto m = QRegularExpression(QStringLiteral("\\(\\s*(\\d+)\\s*\\)")).match(d);
        size = m.hasMatch() ? m.captured(1).toInt() : jetdb::sql::kDefaultTextSize;
    } else if (d.contains(QLatin1String("REAL")) || d.contains(QLatin1String("FLOA")) ||
               d.contains(QLatin1String("DOUB")) || d.contains(QLatin1String("NUMERIC")) ||
               d.contains(QLatin1String("DECIMAL"))) {
        type = ftFloat;
    } else if (d.contains(QLatin1String("BLOB"))) {
        type = ftBlob;
    } else {
        type = ftUnknown;
    }
}

// A lone surrogate would reach the file as "?".
bool HasLoneSurrogate(const QString& s)
{
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) ++i;
        else if (s[i].isSurrogate()) return true;
    }
    return false;
}

// Control characters a one-line cell cannot show; a line break is named as such.
QString ControlCharacterIn(const QString& s)
{
    for (QChar c : s) {
        if (c == u'\r' || c == u'\n') return QStringLiteral("改行");
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return c.unicode() == 0 ? QStringLiteral("NUL")
                                    : QStringLiteral("制御文字 (U+%1)")
                                          .arg(QString::number(c.unicode(), 16).toUpper().rightJustified(4, u'0'));
    }
    return {};
}

// The value a field will hold, from what was put into the edit buffer.
QVariant Convert(const TField& f, const QVariant& v)
{
    if (!v.isValid() || v.isNull()) return {};
    switch (f.DataType()) {
    case ftInteger: {
        qlonglong n = 0;
        const int t = v.typeId();
        if (t == QMetaType::Int || t == QMetaType::LongLong || t == QMetaType::UInt) {
            n = v.toLongLong();
        } else {
            const QString s = v.toString().trimmed();
            if (s.isEmpty()) return {};
            static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
            if (!digits.match(s).hasMatch())
                Refuse(kActionSave, DbCause::InvalidValue, QStringLiteral("%1の値「%2」は整数ではありません").arg(FieldText(f), s));
            bool ok = false;
            n = s.toLongLong(&ok);
            if (!ok) n = s.startsWith(u'-') ? LLONG_MIN : LLONG_MAX;
        }
        if (n < INT32_MIN || n > INT32_MAX)
            Refuse(kActionSave, DbCause::InvalidValue,
                   QStringLiteral("%1の値「%2」は範囲外です (-2147483648～2147483647)").arg(FieldText(f), v.toString().trimmed()));
        return QVariant(n);
    }
    case ftFloat: {
        bool ok = false;
        const double d = v.toString().trimmed().toDouble(&ok);
        if (!ok)
            Refuse(kActionSave, DbCause::InvalidValue, QStringLiteral("%1の値「%2」は数値ではありません").arg(FieldText(f), v.toString()));
        return QVariant(d);
    }
    case ftWideString: {
        const QString s = v.toString();
        if (s.isEmpty()) return {};
        const QString control = ControlCharacterIn(s);
        if (!control.isEmpty())
            Refuse(kActionSave, DbCause::InvalidValue, QStringLiteral("%1の値に%2は使用できません").arg(FieldText(f), control));
        if (HasLoneSurrogate(s))
            Refuse(kActionSave, DbCause::InvalidValue, QStringLiteral("%1の値に不完全な文字 (サロゲート) が含まれています").arg(FieldText(f)));
        const qsizetype n = TextLength(s);
        if (f.Size() > 0 && n > f.Size())
            Refuse(kActionSave, DbCause::InvalidValue,
                   QStringLiteral("%1の値が長すぎます (%2 文字、最大 %3 文字)").arg(FieldText(f)).arg(n).arg(f.Size()));
        return QVariant(s);
    }
    default: return v;
    }
}

}  // namespace

qsizetype TextLength(const QString& s)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i)
        if (!(s[i].isLowSurrogate() && i > 0 && s[i - 1].isHighSurrogate())) ++n;
    return n;
}

// --- TADOConnection ----------------------------------------------------------

TADOConnection::TADOConnection() = default;

TADOConnection::~TADOConnection()
{
    try {
        SetConnected(false);
    } catch (...) {
        // Closing must finish; the engine rolls back what is left.
    }
}

void TADOConnection::SetConnectionString(const QString& s) { m_connectionString = s; }

bool TADOConnection::Connected() const { return m_db != nullptr; }

void TADOConnection::SetConnected(bool v)
{
    if (v == Connected()) return;
    if (v) {
        const ConnectionProperties props = ParseConnectionString(m_connectionString);
        const auto mode = m_mode == cmRead ? jetdb::engine::OpenMode::ReadOnly
                          : m_mode == cmReadWrite || m_mode == cmWrite ? jetdb::engine::OpenMode::ReadWrite
                                                                       : jetdb::engine::OpenMode::ReadWriteOrReadOnly;
        m_db = Database::Open(props, mode);
        m_inTransaction = false;
        return;
    }
    for (TADOQuery* q : std::vector<TADOQuery*>(m_queries)) q->ConnectionClosing();
    std::unique_ptr<Database> db = std::move(m_db);
    if (m_inTransaction) {
        m_inTransaction = false;
        db->Exec(QStringLiteral("ROLLBACK"), QStringLiteral("トランザクションを取り消せません"));
    }
    db->Close();
}

void TADOConnection::Adopt(std::unique_ptr<Database> db, const QString& connectionString)
{
    SetConnected(false);
    m_connectionString = connectionString;
    m_db = std::move(db);
    m_inTransaction = false;
}

Database& TADOConnection::Engine()
{
    if (!m_db) Refuse(QStringLiteral("データベースに接続していません"), DbCause::WrongState);
    return *m_db;
}

void TADOConnection::BeginTrans()
{
    if (m_inTransaction) Refuse(QStringLiteral("トランザクションを開始できません"), DbCause::WrongState, QStringLiteral("既に開始されています"));
    Engine().Exec(QStringLiteral("BEGIN"), QStringLiteral("トランザクションを開始できません"));
    m_inTransaction = true;
}

void TADOConnection::CommitTrans()
{
    if (!m_inTransaction) Refuse(QStringLiteral("トランザクションを確定できません"), DbCause::WrongState, QStringLiteral("開始されていません"));
    Engine().Exec(QStringLiteral("COMMIT"), QStringLiteral("トランザクションを確定できません"));
    m_inTransaction = false;
}

void TADOConnection::RollbackTrans()
{
    if (!m_inTransaction) Refuse(QStringLiteral("トランザクションを取り消せません"), DbCause::WrongState, QStringLiteral("開始されていません"));
    Engine().Exec(QStringLiteral("ROLLBACK"), QStringLiteral("トランザクションを取り消せません"));
    m_inTransaction = false;
}

void TADOConnection::GetTableNames(TStrings& list, bool systemTables)
{
    list.Clear();
    Statement st = Engine().Prepare(
        systemTables ? QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('table','view') ORDER BY name")
                     : QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('table','view') "
                                      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"),
        QStringLiteral("テーブルの一覧を読み取れません"));
    while (st.Step()) list.Add(st.Column(0).toString());
}

void TADOConnection::Execute(const QString& sql)
{
    Engine().Exec(jetdb::sql::Translate(sql), QStringLiteral("SQL 文を実行できません"));
}

void TADOConnection::Attach(TADOQuery* q)
{
    if (std::find(m_queries.begin(), m_queries.end(), q) == m_queries.end()) m_queries.push_back(q);
}

void TADOConnection::Detach(TADOQuery* q) { std::erase(m_queries, q); }

// --- TField ------------------------------------------------------------------

QVariant TField::Value() const { return m_owner->CurrentValue(m_index); }

QString TField::AsString() const
{
    const QVariant v = Value();
    return v.isValid() ? v.toString() : QString();
}

void TField::SetValue(const QVariant& v) { m_owner->SetFieldValue(m_index, v); }

// --- TADOQuery ---------------------------------------------------------------

using Row = std::vector<QVariant>;

namespace {

// Row keys by position, kept as runs of consecutive keys: a table whose rows
// were never deleted is one run however long it is, so a million rows cost
// a few bytes instead of eight each. Positions shift on insert and erase
// like a vector's.
class Keyset {
public:
    // Keys first, first + 1, ..., first + count - 1.
    void AssignRange(qint64 first, int count)
    {
        m_runs.clear();
        m_count = count;
        if (count > 0) m_runs.push_back({first, 0});
    }
    // Keys in ascending order.
    void AssignSorted(const std::vector<qint64>& keys)
    {
        m_runs.clear();
        m_count = static_cast<int>(keys.size());
        for (int i = 0; i < m_count; ++i)
            if (i == 0 || keys[i] != keys[i - 1] + 1) m_runs.push_back({keys[i], i});
    }

    int size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    qint64 at(int pos) const
    {
        if (pos < 0 || pos >= m_count) throw std::out_of_range("Keyset::at");
        const Run& r = m_runs[RunOf(pos)];
        return r.first + (pos - r.pos);
    }
    qint64 operator[](int pos) const { return at(pos); }
    void push_back(qint64 key) { insert(m_count, key); }

    void insert(int pos, qint64 key)
    {
        if (pos == m_count && !m_runs.empty() && at(m_count - 1) + 1 == key) {
            ++m_count;  // an append that continues the last run
            return;
        }
        const size_t slot = pos == m_count ? m_runs.size() : Split(pos);
        m_runs.insert(m_runs.begin() + static_cast<std::ptrdiff_t>(slot), Run{key, pos});
        for (size_t i = slot + 1; i < m_runs.size(); ++i) ++m_runs[i].pos;
        ++m_count;
    }

    void erase(int pos)
    {
        if (pos < 0 || pos >= m_count) throw std::out_of_range("Keyset::erase");
        size_t i = Split(pos);  // the run now starts at pos
        if (Length(i) == 1) {
            m_runs.erase(m_runs.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++m_runs[i].first;
            ++i;
        }
        for (; i < m_runs.size(); ++i) --m_runs[i].pos;
        --m_count;
    }

private:
    struct Run {
        qint64 first;  // key at position pos
        int pos;       // the run lasts until the next run's pos
    };

    size_t RunOf(int pos) const
    {
        const auto it = std::upper_bound(m_runs.begin(), m_runs.end(), pos,
                                         [](int p, const Run& r) { return p < r.pos; });
        return static_cast<size_t>(it - m_runs.begin()) - 1;
    }
    int Length(size_t i) const { return (i + 1 < m_runs.size() ? m_runs[i + 1].pos : m_count) - m_runs[i].pos; }
    // Makes a run start at pos (0 <= pos < size) and returns its index.
    size_t Split(int pos)
    {
        const size_t i = RunOf(pos);
        if (m_runs[i].pos == pos) return i;
        const Run tail{m_runs[i].first + (pos - m_runs[i].pos), pos};
        m_runs.insert(m_runs.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
        return i + 1;
    }

    std::vector<Run> m_runs;
    int m_count = 0;
};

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
void ReadKeys(Database& db, const QString& table, const QString& action, Keyset& keys)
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

}  // namespace

struct TADOQuery::Impl {
    // Keyset: rowids in the engine's order. Otherwise every row, read-only.
    bool keyset = false;
    QString table;  // quoted
    Keyset keys;
    std::vector<Row> rows;

    // Bounded cache of fetched rows, least recently used first out.
    struct Entry {
        Row values;
        std::list<qint64>::iterator lru;
    };
    std::unordered_map<qint64, Entry> cache;
    QElapsedTimer fetchFailed;  // since the last failed fetch, if it failed
    std::list<qint64> lru;
    Statement fetch;

    // The record being edited or inserted.
    Row buffer;
    Row original;
    std::vector<bool> changed;
    int insertPos = -1;

    void Remember(qint64 key, Row values)
    {
        auto it = cache.find(key);
        if (it != cache.end()) {
            lru.erase(it->second.lru);
            cache.erase(it);
        }
        lru.push_back(key);
        cache.emplace(key, Entry{std::move(values), std::prev(lru.end())});
        while (cache.size() > static_cast<size_t>(TADOQuery::kCacheRows)) {
            cache.erase(lru.front());
            lru.pop_front();
        }
    }
    void Forget(qint64 key)
    {
        auto it = cache.find(key);
        if (it == cache.end()) return;
        lru.erase(it->second.lru);
        cache.erase(it);
    }
    const Row* Cached(qint64 key)
    {
        auto it = cache.find(key);
        if (it == cache.end()) return nullptr;
        lru.splice(lru.end(), lru, it->second.lru);
        return &it->second.values;
    }
};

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
    if (!m_connection) Refuse(QStringLiteral("SQL 文を実行できません"), DbCause::WrongState, QStringLiteral("接続が設定されていません"));
    Close();
    m_connection->Execute(m_sql.Text());
}

void TADOQuery::Open()
{
    if (Active()) return;
    if (!m_connection) Refuse(QStringLiteral("データセットを開けません"), DbCause::WrongState, QStringLiteral("接続が設定されていません"));
    Database& db = m_connection->Engine();
    const QString text = m_sql.Text();
    const QString sql = jetdb::sql::Translate(text);
    const QString action = QStringLiteral("データセットを開けません");

    auto impl = std::make_unique<Impl>();
    std::vector<std::unique_ptr<TField>> fields;
    // Preparing the statement as written reports a missing table or column.
    Statement select = db.Prepare(sql, action);
    const jetdb::sql::SimpleSelect shape = jetdb::sql::ParseSimpleSelect(text);

    bool isTable = false;
    if (!shape.table.isEmpty()) {
        Statement kind = db.Prepare(
            QStringLiteral("SELECT type FROM sqlite_master WHERE name = ?1 COLLATE NOCASE AND type IN ('table','view')"), action);
        kind.Bind(1, shape.table);
        isTable = kind.Step() && kind.Column(0).toString() == QLatin1String("table");
    }

    if (isTable) {
        impl->keyset = true;
        impl->table = jetdb::sql::QuoteName(shape.table);
        struct Column {
            QString name, decl;
            bool notNull;
        };
        std::vector<Column> columns;
        Statement info = db.Prepare(QStringLiteral("PRAGMA table_info(%1)").arg(impl->table), action);
        while (info.Step())
            columns.push_back({info.Column(1).toString(), info.Column(2).toString(),
                               info.Column(3).toLongLong() != 0 || info.Column(5).toLongLong() != 0});
        QStringList wanted = shape.columns;
        if (wanted.isEmpty())
            for (const Column& c : columns) wanted << c.name;
        QStringList quoted;
        for (const QString& w : wanted) {
            auto it = std::find_if(columns.begin(), columns.end(),
                                   [&](const Column& c) { return c.name.compare(w, Qt::CaseInsensitive) == 0; });
            if (it == columns.end()) Refuse(action, DbCause::NotFound, QStringLiteral("列「%1」がありません").arg(w));
            auto f = std::make_unique<TField>();
            f->m_owner = this;
            f->m_name = it->name;
            f->m_declType = it->decl;
            f->m_required = it->notNull;
            f->m_index = static_cast<int>(fields.size());
            TypeFromDecl(it->decl, f->m_type, f->m_size);
            fields.push_back(std::move(f));
            quoted << jetdb::sql::QuoteName(it->name);
        }
        ReadKeys(db, impl->table, action, impl->keys);
        QStringList marks;
        for (int i = 1; i <= kFetchBlock; ++i) marks << QStringLiteral("?%1").arg(i);
        impl->fetch = db.Prepare(QStringLiteral("SELECT rowid, %1 FROM %2 WHERE rowid IN (%3)")
                                     .arg(quoted.join(QStringLiteral(", ")), impl->table, marks.join(u',')),
                                 action);
        m_readOnly = false;
    } else {
        for (int i = 0; i < select.ColumnCount(); ++i) {
            auto f = std::make_unique<TField>();
            f->m_owner = this;
            f->m_name = select.ColumnName(i);
            f->m_declType = select.ColumnDeclType(i);
            f->m_index = i;
            f->m_readOnly = true;
            TypeFromDecl(f->m_declType, f->m_type, f->m_size);
            fields.push_back(std::move(f));
        }
        while (select.Step()) {
            Row r;
            for (int i = 0; i < select.ColumnCount(); ++i) r.push_back(select.Column(i));
            impl->rows.push_back(std::move(r));
            impl->keys.push_back(static_cast<qint64>(impl->keys.size()));
        }
        m_readOnly = true;
    }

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

bool TADOQuery::Modified() const
{
    return std::any_of(d->changed.begin(), d->changed.end(), [](bool b) { return b; });
}

int TADOQuery::RecordCount() const { return static_cast<int>(d->keys.size()); }

int TADOQuery::DisplayRowCount() const { return RecordCount() + (m_state == dsInsert ? 1 : 0); }

// The stored record behind a display row; -1 for the inserted one.
static int RecordIndex(int row, TDataSetState state, int insertPos)
{
    if (state != dsInsert || row < insertPos) return row;
    return row == insertPos ? -1 : row - 1;
}

QVariant TADOQuery::DisplayValue(int row, int field) { return ValueAt(row, field, true); }

QVariant TADOQuery::ValueAt(int row, int field, bool forDisplay)
{
    if (!Active() || field < 0 || field >= FieldCount() || row < 0 || row >= DisplayRowCount()) return {};
    if (row == m_current && (m_state == dsEdit || m_state == dsInsert)) return d->buffer.at(field);
    const int rec = RecordIndex(row, m_state, d->insertPos);
    if (!d->keyset) return d->rows.at(rec).at(field);

    const qint64 key = d->keys.at(rec);
    if (const Row* r = d->Cached(key)) return r->empty() ? QVariant() : r->at(field);

    // Behind another process's lock every fetch waits the busy timeout: a
    // paint asks for many cells, so after a failure the display shows them
    // empty for a moment instead of waiting once per cell.
    constexpr qint64 kDisplayRetryMs = 1000;
    if (forDisplay && d->fetchFailed.isValid() && !d->fetchFailed.hasExpired(kDisplayRetryMs)) return {};

    // Fetch the aligned block around the row, once.
    const int first = rec - rec % kFetchBlock;
    const int last = std::min(first + kFetchBlock, RecordCount());
    d->fetch.Reset();
    d->fetch.ClearBindings();
    for (int i = first; i < last; ++i) d->fetch.Bind(i - first + 1, d->keys[i]);
    std::unordered_map<qint64, Row> got;
    try {
        while (d->fetch.Step()) {
            Row r;
            for (int c = 0; c < FieldCount(); ++c) r.push_back(d->fetch.Column(c + 1));
            got.emplace(d->fetch.ColumnInt64(0), std::move(r));
        }
    } catch (...) {
        d->fetch.Reset();
        d->fetchFailed.start();
        throw;
    }
    d->fetch.Reset();
    d->fetchFailed.invalidate();
    ++m_fetches;
    for (int i = first; i < last; ++i) {
        auto it = got.find(d->keys[i]);
        // A row deleted behind our back shows empty until the next Open.
        d->Remember(d->keys[i], it == got.end() ? Row{} : std::move(it->second));
    }
    const Row* r = d->Cached(key);
    return !r || r->empty() ? QVariant() : r->at(field);
}

QVariant TADOQuery::CurrentValue(int field)
{
    if (!Active() || m_current < 0) return {};
    return ValueAt(m_current, field, false);
}

void TADOQuery::SetFieldValue(int field, const QVariant& v)
{
    if (m_state != dsEdit && m_state != dsInsert)
        Refuse(QStringLiteral("データセットが編集モードではありません"), DbCause::WrongState);
    if (m_fields.at(field)->ReadOnly()) Refuse(QStringLiteral("%1は変更できません").arg(FieldText(*m_fields[field])), DbCause::ReadOnly);
    d->buffer.at(field) = v;
    d->changed.at(field) = true;
    Notify(deRecordChange, m_current);
}

void TADOQuery::CheckBrowseMode()
{
    CheckActive();
    if (m_state == dsEdit || m_state == dsInsert) {
        if (Modified()) Post();
        else Cancel();
    }
}

void TADOQuery::Edit()
{
    CheckActive();
    if (m_state == dsEdit || m_state == dsInsert) return;
    if (m_readOnly) Refuse(QStringLiteral("このデータセットは読み取り専用のため編集できません"), DbCause::ReadOnly);
    if (RecordCount() == 0) {
        Append();
        return;
    }
    Row values;
    for (int i = 0; i < FieldCount(); ++i) values.push_back(ValueAt(m_current, i, false));
    d->original = values;
    d->buffer = std::move(values);
    d->changed.assign(m_fields.size(), false);
    SetState(dsEdit);
}

void TADOQuery::Insert()
{
    CheckBrowseMode();
    if (m_readOnly) Refuse(QStringLiteral("このデータセットは読み取り専用のため行を追加できません"), DbCause::ReadOnly);
    d->insertPos = std::max(m_current, 0);
    d->buffer.assign(m_fields.size(), QVariant());
    d->original = d->buffer;
    d->changed.assign(m_fields.size(), false);
    m_current = d->insertPos;
    m_state = dsInsert;
    Notify(deRowInserted, m_current);
    Notify(deStateChange, m_current);
    Notify(deDataSetScroll, m_current);
}

void TADOQuery::Append()
{
    CheckBrowseMode();
    if (m_readOnly) Refuse(QStringLiteral("このデータセットは読み取り専用のため行を追加できません"), DbCause::ReadOnly);
    d->insertPos = RecordCount();
    d->buffer.assign(m_fields.size(), QVariant());
    d->original = d->buffer;
    d->changed.assign(m_fields.size(), false);
    m_current = d->insertPos;
    m_eof = true;
    m_state = dsInsert;
    Notify(deRowInserted, m_current);
    Notify(deStateChange, m_current);
    Notify(deDataSetScroll, m_current);
}

void TADOQuery::Post()
{
    CheckActive();
    if (m_state != dsEdit && m_state != dsInsert) return;
    Database& db = m_connection->Engine();

    // Check and convert everything before anything is written.
    Row values(m_fields.size());
    for (size_t i = 0; i < m_fields.size(); ++i) {
        values[i] = d->changed[i] ? Convert(*m_fields[i], d->buffer[i]) : d->original[i];
        if (m_fields[i]->Required() && !values[i].isValid())
            Refuse(kActionSave, DbCause::Required, QStringLiteral("%1には値が必要です").arg(FieldText(*m_fields[i])));
    }

    QStringList sets, where;
    std::vector<QVariant> binds;
    if (m_state == dsEdit) {
        if (!Modified()) {
            Cancel();
            return;
        }
        const qint64 key = d->keys.at(m_current);
        for (size_t i = 0; i < m_fields.size(); ++i) {
            if (d->changed[i]) {
                sets << QStringLiteral("%1 = ?").arg(jetdb::sql::QuoteName(m_fields[i]->FieldName()));
                binds.push_back(values[i]);
            }
        }
        // Optimistic: the row must still hold what it was read with.
        for (size_t i = 0; i < m_fields.size(); ++i) {
            where << QStringLiteral("%1 IS ?").arg(jetdb::sql::QuoteName(m_fields[i]->FieldName()));
        }
        Statement st = db.Prepare(QStringLiteral("UPDATE %1 SET %2 WHERE rowid = ? AND %3")
                                      .arg(d->table, sets.join(QStringLiteral(", ")), where.join(QStringLiteral(" AND "))),
                                  kActionSave);
        int n = 1;
        for (const QVariant& b : binds) st.Bind(n++, b);
        st.Bind(n++, key);
        for (const QVariant& o : d->original) st.Bind(n++, o);
        st.Step();
        if (db.Changes() != 1) {
            Statement probe = db.Prepare(QStringLiteral("SELECT 1 FROM %1 WHERE rowid = ?").arg(d->table), kActionSave);
            probe.Bind(1, key);
            const bool exists = probe.Step();
            d->Forget(key);  // Esc then shows what the row holds now
            Refuse(kActionSave, DbCause::Moved,
                   exists ? QStringLiteral("この行は読み込んだ後にほかのユーザーが変更しています。Esc キーで取り消すと現在の内容を表示します")
                          : QStringLiteral("この行は読み込んだ後にほかのユーザーが削除しています"));
        }
        d->Remember(key, values);
    } else {
        QStringList names, marks;
        for (size_t i = 0; i < m_fields.size(); ++i) {
            if (!d->changed[i]) continue;
            names << jetdb::sql::QuoteName(m_fields[i]->FieldName());
            marks << QStringLiteral("?");
            binds.push_back(values[i]);
        }
        const QString sql = names.isEmpty()
                                ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(d->table)
                                : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                      .arg(d->table, names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
        Statement st = db.Prepare(sql, kActionSave);
        int n = 1;
        for (const QVariant& b : binds) st.Bind(n++, b);
        st.Step();
        const qint64 key = db.LastInsertRowId();
        d->keys.insert(d->insertPos, key);
        d->Forget(key);  // read back with the engine's defaults and types
        d->insertPos = -1;
    }
    d->buffer.clear();
    d->original.clear();
    d->changed.clear();
    m_state = dsBrowse;
    Notify(deRecordChange, m_current);
    Notify(deStateChange, m_current);
}

void TADOQuery::Cancel()
{
    if (m_state == dsEdit) {
        d->buffer.clear();
        d->changed.clear();
        m_state = dsBrowse;
        Notify(deRecordChange, m_current);
        Notify(deStateChange, m_current);
    } else if (m_state == dsInsert) {
        const int pos = d->insertPos;
        d->buffer.clear();
        d->changed.clear();
        d->insertPos = -1;
        m_state = dsBrowse;
        m_current = RecordCount() == 0 ? -1 : std::min(pos, RecordCount() - 1);
        Notify(deRowDeleted, pos);
        Notify(deStateChange, m_current);
        Notify(deDataSetScroll, m_current);
    }
}

void TADOQuery::Delete()
{
    CheckActive();
    if (m_state == dsInsert) {
        Cancel();
        return;
    }
    if (m_state == dsEdit) Cancel();
    if (m_readOnly) Refuse(QStringLiteral("このデータセットは読み取り専用のため行を削除できません"), DbCause::ReadOnly);
    if (RecordCount() == 0) Refuse(kActionDelete, DbCause::NotFound, QStringLiteral("削除する行がありません"));
    Database& db = m_connection->Engine();
    const int pos = m_current;
    const qint64 key = d->keys.at(pos);
    Row original;
    for (int i = 0; i < FieldCount(); ++i) original.push_back(ValueAt(pos, i, false));
    QStringList where;
    for (const auto& f : m_fields) where << QStringLiteral("%1 IS ?").arg(jetdb::sql::QuoteName(f->FieldName()));
    Statement st = db.Prepare(
        QStringLiteral("DELETE FROM %1 WHERE rowid = ? AND %2").arg(d->table, where.join(QStringLiteral(" AND "))),
        kActionDelete);
    st.Bind(1, key);
    int n = 2;
    for (const QVariant& o : original) st.Bind(n++, o);
    st.Step();
    if (db.Changes() != 1) {
        d->Forget(key);
        Notify(deRecordChange, pos);
        Refuse(kActionDelete, DbCause::Moved, QStringLiteral("この行は読み込んだ後にほかのユーザーが変更または削除しています"));
    }
    d->Forget(key);
    d->keys.erase(pos);
    m_current = RecordCount() == 0 ? -1 : std::min(pos, RecordCount() - 1);
    m_eof = RecordCount() == 0;
    Notify(deRowDeleted, pos);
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
    if (m_state == dsInsert && !Modified() && row > d->insertPos) --row;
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

// --- TDataSource -------------------------------------------------------------

// Its listeners go with it, so they hear nothing more.
TDataSource::~TDataSource()
{
    m_listeners.clear();
    SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TADOQuery* q)
{
    if (q == m_dataSet) return;
    if (m_dataSet) m_dataSet->Unlink(this);
    m_dataSet = q;
    if (m_dataSet) m_dataSet->m_sources.push_back(this);
    Dispatch(deDataSetChange, -1);
}

int TDataSource::AddListener(Listener l)
{
    m_listeners.emplace_back(m_nextHandle, std::move(l));
    return m_nextHandle++;
}

void TDataSource::RemoveListener(int handle)
{
    std::erase_if(m_listeners, [handle](const auto& p) { return p.first == handle; });
}

void TDataSource::Dispatch(TDataEvent e, int row)
{
    for (const auto& [handle, l] : std::vector<std::pair<int, Listener>>(m_listeners)) l(e, row);
}
