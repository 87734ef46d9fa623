#pragma once
// A copy of the open database file, made from the connection the window
// works on and checked before it takes its name.

#include "db/ConnectionString.h"
#include "db/Seam.h"
#include "db/sqlcipher/Engine.h"
#include "db/sqlcipher/Leftovers.h"

#include <QString>
#include <algorithm>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

struct sqlite3_backup;

namespace jetdb::engine {

class OnlineBackup final : public seam::Copy {
public:
    // The copies of one connection's file, told before it closes.
    using Copies = std::vector<OnlineBackup*>;

    // Prepares a copy of the file `window` has open, to become `target`.
    // The copy is written to a new owner-only file beside `target` and keyed
    // as the open file is: the same password and the same format (page size,
    // key derivation, HMAC). Throws EDatabaseError when the connection is
    // closed, `target` is the open file itself or its folder takes no file;
    // nothing is left behind then. `props` opens the file again, with its
    // password; the copy registers in `copies` until it no longer reads
    // from `window`. A target named as a database's companion (journal,
    // WAL, shm), as a state kept beside the open file or as one of the
    // program's temporary files is refused (DbCause::InvalidValue): a later
    // open would play or remove it. Leftovers of killed backups in the
    // target's folder are removed first (Notice() lists them).
    OnlineBackup(Database& window, ConnectionProperties props, Copies& copies, const QString& target);
    // An unfinished copy is removed; never throws.
    ~OnlineBackup() override;
    OnlineBackup(const OnlineBackup&) = delete;
    OnlineBackup& operator=(const OnlineBackup&) = delete;

    // Copies up to `pages` more pages on the caller's thread, which must be
    // the connection's. Rows the connection stores between steps reach the
    // copy too. The connection holds its read of the file from the first
    // step to the last, so another connection's commits wait for the copy
    // (or, in WAL mode, are not in it) and never start it over. True once
    // every page is copied: the rows of each table are then counted for
    // Check(), in the same snapshot. A lock held elsewhere, or a transaction
    // of the connection's own still open, only delays. Throws EDatabaseError;
    // the copy is then to be dropped.
    //
    // While the file holds the snapshot (not in WAL mode) and the connection
    // stores nothing, the file's pages go over as they are stored,
    // encrypted, through the engine's own handle of the file. Once the
    // connection has stored something, or in WAL mode, the engine's backup
    // copies the file from the first page instead, decrypting and
    // encrypting each page, and keeps up with what is stored after.
    bool Step(int pages) override;
    int PageCount() const override { return m_pageCount; }
    // Never goes back, not even when the engine's backup begins again.
    int PagesCopied() const override { return std::min(m_pageCount, std::max(m_floor, m_pageCount - m_remaining)); }

    // Once Step() returned true, on any thread: opens the copy afresh with
    // the password, runs the engine's integrity check, compares every
    // table's row count, syncs it and renames it to the target (replacing a
    // file there). Throws EDatabaseError saying what failed, the copy then
    // removed; a stop requested ends it early the same way (DbCause::WrongState).
    void CheckAndPlaceNow(std::stop_token stop);
    // The same on a worker.
    std::unique_ptr<data::Worker<Placed>> CheckAndPlace(std::function<void()> done) override;

    const QString& Target() const override { return m_target; }
    QString Notice() const override { return m_notice; }

    // The connection copied from is about to close: an unfinished copy ends
    // and the next Step() says so.
    void SourceClosing();

private:
    enum class Way { Undecided, AsStored, Engine };
    enum class Since { Unchanged, Writing, Changed };

    void Choose();
    Since SinceChosen() const;
    bool CopyStored(int pages);
    void StartEngineCopy();
    void Release();
    void Unregister();  // ends the copy's statements and connection; never throws

    ConnectionProperties m_props;  // the password, for the check's own open
    QString m_target;
    QString m_partial;
    leftovers::OwnFile m_partialFile;  // its lock, while it is the partial copy
    QString m_notice;
    Statement m_snapshot;  // on the window's connection: its read, held from the first page to the last
    std::unique_ptr<Database> m_copy;  // the source again, the copy attached: for the engine's backup
    sqlite3_backup* m_backup = nullptr;
    Way m_way = Way::Undecided;
    int m_pageSize = 0;
    unsigned m_dataVersion = 0;  // the file's, when the pages began to go over as stored
    std::vector<char> m_pages;
    int m_pageCount = 0;
    int m_remaining = 0;
    int m_floor = 0;  // pages reported before the engine's backup began
    bool m_copied = false;
    bool m_placed = false;
    std::vector<std::pair<QString, qint64>> m_rows;  // per table, when the copy completed
    Database* m_window = nullptr;
    Copies* m_copies = nullptr;  // while it reads from m_window
    bool m_sourceClosed = false;
};

}  // namespace jetdb::engine
