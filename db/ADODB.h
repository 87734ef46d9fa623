#pragma once
// The data-access components the window works with: the connection, the
// query (a dataset the grid edits) and the data source that links them.

#include "db/Classes.h"
#include "db/DBError.h"
#include "db/Text.h"

#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct sqlite3;
struct ConnectionProperties;
class TADOQuery;
class TDataSource;
namespace jetdb::secret { class Secret; }
namespace jetdb::seam { class Link; class Table; struct Recovered; struct Changed; }
namespace ADOX_TLB { class Catalog; }
namespace jetdb::data { template <class T> class Worker; struct Found; struct FindQuery; struct KeyRange; struct KeysRead; }
enum class KeysState;

enum TConnectMode { cmUnknown, cmRead, cmWrite, cmReadWrite };

// One connection to a database file, described by ConnectionString().
// Every operation throws EDatabaseError on failure.
class TADOConnection {
public:
    TADOConnection();
    ~TADOConnection();  // rolls back and closes; never throws
    TADOConnection(const TADOConnection&) = delete;
    TADOConnection& operator=(const TADOConnection&) = delete;

    // The string as set, until an open with a password: from then on it
    // names the provider and the file only, its copy of the password wiped.
    // The connection keeps the password where the engine keeps keys (wiped
    // when dropped), for its own reads on a worker and the next open, until
    // another string is set.
    const QString& ConnectionString() const { return m_connectionString; }
    void SetConnectionString(const QString& s);  // used by the next open

    // Called with ConnectionString() just before each open.
    std::function<void(const QString& connectionString)> OnWillConnect;

    TConnectMode Mode() const { return m_mode; }
    void SetMode(TConnectMode m) { m_mode = m; }

    // There is no login dialog in this layer; the flag is kept for callers.
    bool LoginPrompt() const { return m_loginPrompt; }
    void SetLoginPrompt(bool v) { m_loginPrompt = v; }

    bool Connected() const;
    // True opens the file of ConnectionString(); opening never creates a file.
    // False rolls back an open transaction, closes every query on this
    // connection, then closes. No effect when already in that state.
    void SetConnected(bool v);
    void Open() { SetConnected(true); }
    void Close() { SetConnected(false); }

    // One engine transaction; DDL sent inside is undone by RollbackTrans.
    // Commit and rollback refuse when none is open, also when the engine
    // ended it by itself (a full disk, an I/O error); jetdb::data::Transaction
    // rolls back only what is still open.
    void BeginTrans();
    void CommitTrans();
    void RollbackTrans();
    // Asked of the engine: false when closed.
    bool InTransaction() const;

    // Clears the list, then fills it with the names of the user tables and
    // views. System tables are listed only with systemTables.
    void GetTableNames(TStrings& list, bool systemTables = false);

    // Runs one statement of the program's dialect with no result set.
    void Execute(const QString& sql);

    // False when the open file was moved, replaced or deleted at its path
    // since it was opened: what is written now cannot reach the file there.
    bool FileInPlace() const;

    // Before SetConnected(true): when a crash record lies beside the file,
    // plays it on a worker as the open would, its progress in thousandths,
    // so the window goes on painting; `done` runs on the worker when it
    // ends. nullptr when there is none (or on a server). Its error is the
    // one the open would raise.
    std::unique_ptr<jetdb::data::Worker<jetdb::seam::Recovered>> RecoverOnWorker(std::function<void()> done);

    // What the last open did to the file that the user must be told (a
    // crash record played, where the earlier state is kept); empty when
    // nothing or when closed.
    QString OpenNotice() const;

    // The engine behind the components (throws when closed): what it can
    // do (Has), and the commands beyond the window's, such as a backup.
    jetdb::seam::Link& Link();

private:
    friend class TADOQuery;
    friend class ADOX_TLB::Catalog;
    using WorkerProperties = std::function<ConnectionProperties()>;
    // The catalog's new file: `make` opens it, given what a worker's own
    // connection opens it with.
    void Adopt(const std::function<std::unique_ptr<jetdb::seam::Link>(WorkerProperties)>& make,
               const QString& connectionString);
    // What the next open and a worker's own connection are given.
    ConnectionProperties Properties() const;
    // After an open with `props`: the password goes from the string into m_password.
    void KeepPassword(const ConnectionProperties& props);
    void ForgetPassword();
    void Attach(TADOQuery* q);
    void Detach(TADOQuery* q);

    QString m_connectionString;
    std::unique_ptr<jetdb::secret::Secret> m_password;
    TConnectMode m_mode = cmUnknown;
    bool m_loginPrompt = true;
    std::unique_ptr<jetdb::seam::Link> m_link;
    std::vector<TADOQuery*> m_queries;
};

enum TFieldType { ftUnknown, ftInteger, ftWideString, ftFloat, ftBlob, ftLargeint };
enum TAlignment { taLeftJustify, taRightJustify, taCenter };
enum TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

// A column of the open dataset, typed from the table's declared column.
class TField {
public:
    const QString& FieldName() const { return m_name; }
    TFieldType DataType() const { return m_type; }
    int Size() const { return m_size; }  // characters of a text field, else 0
    bool Required() const { return m_required; }
    bool ReadOnly() const { return m_readOnly; }
    int Index() const { return m_index; }
    TAlignment Alignment() const { return m_type == ftInteger || m_type == ftLargeint || m_type == ftFloat ? taRightJustify : taLeftJustify; }

    // The current record's value (null QVariant for NULL) and its text.
    QVariant Value() const;
    QString AsString() const;
    bool IsNull() const { return !Value().isValid() || Value().isNull(); }
    // Stores a value in the edit buffer; the dataset must be in dsEdit or
    // dsInsert. The value is checked and converted at Post, so text typed
    // into an integer field stays as typed until then.
    void SetValue(const QVariant& v);
    void SetAsString(const QString& s) { SetValue(s); }

private:
    friend class TADOQuery;
    TADOQuery* m_owner = nullptr;
    QString m_name;
    QString m_declType;
    TFieldType m_type = ftUnknown;
    int m_size = 0;
    int m_index = 0;
    bool m_required = false;
    bool m_readOnly = false;
};

// What a dataset tells its data sources. Row numbers are display rows:
// 0-based, counting an inserted record at its place.
enum TDataEvent {
    deDataSetChange,  // anything may have changed: re-read everything
    deRowInserted,    // a display row appeared at `row`
    deRowDeleted,     // the display row at `row` went away
    deRecordChange,   // values of display row `row` changed
    deDataSetScroll,  // the current row is now `row`
    deStateChange,    // State() changed
    deCountSettled,   // the background count finished: rows after the known ones came or went
    deRowsMoved,      // the count placed the last rows read before it: they and the current row moved by `row`
    deTailRead,       // the last rows were read before the count: rows after the first ones came or went, and
                      // those already shown may be other records now
};

// A SELECT as an editable dataset, or a command for ExecSQL.
//
// An open SELECT of columns from one table is a keyset: Open reads the first
// keys, and a worker with its own connection counts the rest and reads their
// keys while the first rows are shown. Row contents are fetched when shown
// and cached for a bounded number of rows. Writes are bound parameters, one row per statement, each
// checking that the row still holds what it was read with. Any other SELECT
// (a view, a join) is read whole and is read-only.
class TADOQuery {
public:
    TADOQuery();
    ~TADOQuery();
    TADOQuery(const TADOQuery&) = delete;
    TADOQuery& operator=(const TADOQuery&) = delete;

    TADOConnection* Connection() const { return m_connection; }
    void SetConnection(TADOConnection* c);

    // Command text: each line followed by CR LF. Any change closes the query.
    TStrings& SQL() { return m_sql; }

    // Runs the command text on the connection, inside its transaction if one
    // is open, without a result set.
    void ExecSQL();

    void Open();
    void Close();  // an unposted edit is discarded; callers post first
    bool Active() const { return m_active; }

    // While disabled, data sources hear nothing; EnableControls sends one
    // deDataSetChange if anything happened meanwhile. Calls nest.
    void DisableControls();
    void EnableControls();

    int FieldCount() const { return static_cast<int>(m_fields.size()); }
    TField& Fields(int i) { return *m_fields.at(static_cast<size_t>(i)); }  // a negative i is out of range too
    TField* FindField(const QString& name);   // without regard to case
    TField& FieldByName(const QString& name);  // throws when missing

    // Browse, or what the edit record is doing; dsInactive when closed.
    TDataSetState State() const;
    bool Modified() const;
    bool ReadOnly() const { return m_readOnly; }
    bool CanModify() const { return Active() && !m_readOnly; }

    // Stored records (an inserted, unposted one not counted). Exact: while
    // the background count runs, this waits for it and installs its keys.
    int RecordCount();
    bool IsEmpty() const { return DisplayRowCount() == 0; }
    // False while the background count runs; DisplayRowCount() is then what
    // the keys' range says, and the rows shown are still exact.
    bool RecordCountKnown() const;
    // For tests: while held, background counts wait before they read.
    static void HoldBackgroundCounts(bool hold);
    // 1-based position of the current record, 0 when there is none.
    int RecNo() const { return m_current < 0 ? 0 : m_current + 1; }
    bool Bof() const { return m_bof; }
    bool Eof() const { return m_eof; }

    // Moving posts a modified record first and drops an unmodified insert.
    void First();
    void Last();
    void Next();
    void Prior();
    int MoveBy(int distance);  // returns the distance moved
    void SetRecNo(int recNo);

    void Edit();     // browse -> edit; on an empty dataset it appends
    // Edit without waiting for another process's lock: false, with nothing
    // changed, when the lock keeps the row from being read now.
    bool TryEdit();
    void Insert();   // a new record before the current one
    void Append();   // a new record after the last one
    void Post();     // writes the edit or insert; the record stays on failure
    void Cancel();   // drops the edit or insert
    void Delete();   // deletes the current record (an insert is cancelled)
    void Refresh();  // reads the keys and the visible rows again

    // This dataset's stored changes since it opened, taken back and written
    // again (see data::UndoList): an edit, an insert, a delete, or what was
    // stored between BeginChanges and EndChanges(true), each one step. A
    // close ends them. Undo and Redo need browse state; the row changed
    // becomes current (its neighbour when it went); they throw as the list
    // does and change nothing then.
    bool CanUndo() const;
    bool CanRedo() const;
    void Undo();
    void Redo();
    void BeginChanges();
    void EndChanges(bool keep);
    // Rows a batch stored through Source() (`rows` as it stored them, by
    // `keys`), as one step to take back.
    void StoredRows(const std::vector<qint64>& keys, std::vector<std::vector<QVariant>> rows);

    // What a grid shows: display rows, an inserted record at its place.
    // Provisional while the count runs (see RecordCountKnown).
    int DisplayRowCount() const;
    int CurrentRow() const { return m_current; }  // -1 when empty
    // Reads the row's block when it is not cached yet, waiting for the
    // count for a row beyond the first keys.
    QVariant DisplayValue(int row, int field);
    // What a display row holds as far as it is known, reading nothing: the
    // edited record's values, or the cached row's; null when not read yet.
    QVariant CachedValue(int row, int field) const;
    // Reads the blocks of display rows first .. first + count - 1 not cached
    // yet, never waiting for another process's lock (it waits for the count
    // for rows beyond the first keys, as DisplayValue). False when some stay
    // unread because a read failed a moment ago; a read failing now throws.
    bool FetchDisplayRows(int first, int count);
    // Moves to a display row, posting or dropping the edit as Next does.
    void MoveToRow(int row);

    // For a find, by row key: the table of a keyset (empty for any other
    // SELECT); the key of a display row (-1 for an inserted record or no
    // row); the display row holding a key, -1 when none does (this waits
    // for the background count, as RecordCount).
    QString KeysetTable() const;
    // The engine's side of the open table, for work on many rows at once
    // (export, import); throws EDatabaseError when the dataset is not open
    // on a table whose rows have keys.
    jetdb::seam::Table& Source();
    // Rows a batch stored through Source(), shown from display row `pos`
    // on (after the last row when `pos` is past it or negative), the last
    // of them current. Browse state only; throws EDatabaseError otherwise.
    void ShowStored(int pos, const std::vector<qint64>& keys);
    qint64 RowKey(int row) const;
    int RowOfKey(qint64 key);
    // The first key in `range` whose row matches `q`, nearest first: found
    // at once (the worker is then finished) or on a worker, as the engine
    // can; see seam::Table::Find.
    std::unique_ptr<jetdb::data::Worker<jetdb::data::Found>> Find(const jetdb::data::FindQuery& q,
                                                                 const jetdb::data::KeyRange& range,
                                                                 std::function<void()> done);

    // The row-cache bound, for benchmarks and tests.
    static constexpr int kCacheRows = 1024;
    static constexpr int kFetchBlock = 64;
    // After a read for the screen failed, how long the screen shows uncached
    // rows empty before it reads again.
    static constexpr int kDisplayRetryMs = 1000;
    int FetchCount() const { return m_fetches; }  // blocks read since Open
    // Others' changes heard and not read yet: they wait for the record being
    // typed to end.
    bool OthersChangesWaiting() const;

private:
    friend class TField;
    friend class TDataSource;
    friend class TADOConnection;
    struct Impl;

    std::unique_ptr<TField> NewField(const QString& name, const QString& decl, int index);
    void Notify(TDataEvent e, int row = -1);
    void CheckActive() const;
    // The current row is a display row, or -1 when there is none.
    void CheckCurrent() const;
    void CheckBrowseMode();  // post if modified, drop an unmodified insert
    void CheckWritable(const char* what) const;  // refuses on a read-only dataset
    void BeginInsert(bool atEnd);  // Insert and Append
    std::vector<QVariant> CheckedValues() const;  // the record as it will be stored
    int RecordIndex(int row) const;  // the stored record of a display row; -1 for an insert
    std::vector<QVariant> ReadRow(int row);
    void SetFieldValue(int field, const QVariant& v);
    QVariant CurrentValue(int field);
    // A display value may come back empty for a moment after a failed read;
    // editing and deleting always read.
    QVariant ValueAt(int row, int field, bool forDisplay);
    void Unlink(TDataSource* ds);
    void ConnectionClosing();
    void ReloadKeys(qint64 key);
    void WriteBack(bool undo);
    // The one place the keys' state changes (see DatasetImpl.h).
    void SetKeysState(KeysState next, std::unique_ptr<jetdb::data::Worker<jetdb::data::KeysRead>> worker = {});
    // The keyset's keys at Open: with `background`, the first ones here and
    // the rest on a worker.
    void OpenKeys(bool background);
    int KnownRecords() const;   // RecordCount without waiting: provisional while counting
    // Waits for the background count and installs its keys; true when it
    // did. The data sources hear of it from the event loop, or from
    // AnnounceSettled.
    bool WaitForCount();
    // While counting, reads the last keys when `row` is among the last
    // rows guessed; true when it is then a row whose key is known.
    bool ReachEnd(int row);
    // Waits for the count where the current record is one of the last keys
    // read before it, so that what comes next has exact positions.
    void SettleTail();
    void AnnounceSettled();     // tells the data sources a count settled without them
    void Settled();             // from the event loop, once the count settled
    void CountFinished();       // on the window's thread, when the worker is done
    // Others changed the table: its keys (or those `what` names) are read
    // again on a worker, and installed once no record is being typed.
    void OthersChanged(const jetdb::seam::Changed& what);
    void OthersChangesLater();  // OthersChanged put off for an engine's wait
    void RefreshArrived();
    void RecheckArrived();
    void RefreshIfStale();  // after a record ends or the count settles
    // Whether `later` is put off because this thread waits for the engine:
    // what arrives from the event loop then must not change the dataset
    // under the statement in flight.
    bool AfterEngineWait(void (TADOQuery::*later)());
    bool BlankNewRow() const;
    // After the keys changed: the
    // record with `key` current where it is still there, else row `before`.
    void KeysReplaced(qint64 key, int before);
    // After others' changes were installed: the record with `key` current
    // where it is still there, the blank new row kept where it was.
    void KeysMoved(qint64 key);

    TADOConnection* m_connection = nullptr;
    TStringList m_sql;
    std::vector<std::unique_ptr<TField>> m_fields;
    std::vector<TDataSource*> m_sources;
    std::unique_ptr<Impl> d;
    bool m_active = false;  // open; State() follows the edit record
    int m_current = -1;
    bool m_bof = true;
    bool m_eof = true;
    bool m_readOnly = false;
    QString m_readOnlyReason;  // why, when read-only
    int m_disableCount = 0;
    bool m_pendingChange = false;
    int m_fetches = 0;
};

// Links a dataset to the controls that show it.
class TDataSource {
public:
    using Listener = std::function<void(TDataEvent, int row)>;

    TDataSource() = default;
    ~TDataSource();
    TDataSource(const TDataSource&) = delete;
    TDataSource& operator=(const TDataSource&) = delete;

    TADOQuery* DataSet() const { return m_dataSet; }
    void SetDataSet(TADOQuery* q);

    // Returns a handle for RemoveListener.
    int AddListener(Listener l);
    void RemoveListener(int handle);

private:
    friend class TADOQuery;
    void Dispatch(TDataEvent e, int row);

    TADOQuery* m_dataSet = nullptr;
    std::vector<std::pair<int, Listener>> m_listeners;
    int m_nextHandle = 1;
};
