#include "db/sqlcipher/Backup.h"

#include "db/DBError.h"
#include "db/Secret.h"
#include "db/SqlDialect.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sqlite3.h>
#include <unistd.h>

namespace jetdb::engine {

namespace {

const QString kSchema = QStringLiteral("jetdb_copy");
constexpr int kCheckCacheKiB = 32 * 1024;

QString Action(const QString& target) { return QStringLiteral("バックアップ「%1」を作成できません").arg(target); }

// A nonzero result makes SQLite interrupt the running statement, which then fails with an error.
int StopRequested(void* stop) { return static_cast<std::stop_token*>(stop)->stop_requested() ? 1 : 0; }

// Every user table of `schema` with its row count, by name.
std::vector<std::pair<QString, qint64>> CountRows(Database& db, const QString& schema, const QString& action)
{
    std::vector<std::pair<QString, qint64>> rows;
    {
        Statement names = db.Prepare(QStringLiteral("SELECT name FROM %1.sqlite_schema WHERE type = 'table' "
                                                            "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name")
                                                 .arg(schema),
                                             action);
        while (names.Step()) rows.emplace_back(names.Column(0).toString(), 0);
    }
    for (auto& [table, count] : rows) {
        Statement st =
            db.Prepare(QStringLiteral("SELECT count(*) FROM %1.%2").arg(schema, jetdb::sql::QuoteName(table)), action);
        st.Step();
        count = st.ColumnInt64(0);
    }
    return rows;
}

// Flushes a closed file, or a folder, to the disk.
bool Sync(const QString& path, int flags)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

OnlineBackup::OnlineBackup(Database& window, ConnectionProperties props, Copies& copies, const QString& target)
    : m_props(std::move(props)), m_target(QFileInfo(target).absoluteFilePath()), m_window(&window)
{
    const QFileInfo source(m_window->Path());
    const QFileInfo wanted(m_target);
    if (wanted.absoluteFilePath() == source.absoluteFilePath() ||
        (wanted.exists() && wanted.canonicalFilePath() == source.canonicalFilePath()))
        throw EDatabaseError(Action(m_target), DbCause::AlreadyExists,
                             QStringLiteral("開いているデータベースそのものには上書きできません。別の名前か場所を選んでください"));
    if (wanted.isDir())
        throw EDatabaseError(Action(m_target), DbCause::NotAFile,
                             QStringLiteral("同じ名前のフォルダーがあります。別の名前を選んでください"));

    // Names a later open takes for its own: it would play, or remove, the copy.
    const QString name = wanted.fileName();
    const bool companion = name.endsWith(QLatin1String("-journal")) || name.endsWith(QLatin1String("-wal")) ||
                           name.endsWith(QLatin1String("-shm"));
    const bool keptName = QFileInfo(wanted.absolutePath()).canonicalFilePath() == source.canonicalPath() &&
                          name.startsWith(source.fileName() + QStringLiteral(".before-recovery-"));
    if (companion || keptName || leftovers::IsOwnName(name))
        throw EDatabaseError(Action(m_target), DbCause::InvalidValue,
                             QStringLiteral("「%1」は、データベースの一時ファイル (異常終了の記録など) や、前回の状態を残した写し、"
                                            "このプログラムの作業中のファイルに使う名前です。この名前では、次に開いたときに"
                                            "取り込まれたり削除されたりするおそれがあります。別の名前を選んでください")
                                 .arg(name));

    if (const auto removed = leftovers::RemoveLeftovers(wanted.absolutePath()); !removed.empty())
        m_notice = QStringLiteral("途中で終了したバックアップが残した作業中のファイルを削除しました: %1。")
                       .arg(leftovers::Listing(removed));
    // Owner-only from the start, never a file someone else made, and
    // locked while it is written.
    m_partialFile = leftovers::OwnFile(leftovers::Kind::Backup, m_target);
    if (m_partialFile.Fd() < 0)
        throw EDatabaseError(Action(m_target), DbCause::ReadOnly,
                             QStringLiteral("フォルダー「%1」にファイルを作れません (%2)。別の場所を選んでください")
                                 .arg(wanted.absolutePath(), QString::fromLocal8Bit(std::strerror(errno))));
    m_partial = QFile::decodeName(m_partialFile.Name());

    try {
        // A connection of its own to the file, so the copy attached to it gets
        // the file's key; the engine's backup needs two connections. Opened
        // now, before the copy holds its read: later, another program
        // waiting to write would keep it from reading the file's first page.
        m_copy = Database::Open(m_props, OpenMode::ReadWrite);
        {
            Statement attach = m_copy->Prepare(QStringLiteral("ATTACH DATABASE ?1 AS %1").arg(kSchema), Action(m_target));
            attach.Bind(1, m_partial);
            attach.Step();
        }
        // An attached file takes the key but the engine's default format: the
        // file's own settings go over before the first page is written.
        if (!m_props.password.isEmpty()) {
            std::vector<QString> settings;
            {
                Statement st = m_copy->Prepare(QStringLiteral("PRAGMA main.cipher_settings"), Action(m_target));
                while (st.Step()) settings.push_back(st.Column(0).toString());
            }
            static const QRegularExpression line(QStringLiteral("^PRAGMA ([a-z_]+) = ([A-Za-z0-9_]+);?$"));
            for (const QString& s : settings) {
                const QRegularExpressionMatch m = line.match(s.trimmed());
                if (!m.hasMatch())
                    throw EDatabaseError(Action(m_target), DbCause::Unspecified,
                                         QStringLiteral("データベースの暗号化の設定を読み取れません"));
                m_copy->Exec(QStringLiteral("PRAGMA %1.%2 = %3").arg(kSchema, m.captured(1), m.captured(2)), Action(m_target));
            }
        }
        m_copies = &copies;
        copies.push_back(this);
    } catch (...) {
        Release();
        if (!m_partial.isEmpty()) QFile::remove(m_partial);
        m_partialFile.Release();
        secret::Wipe(m_props.password);
        throw;
    }
}

OnlineBackup::~OnlineBackup()
{
    Unregister();
    Release();
    if (!m_placed && !m_partial.isEmpty()) {
        QFile::remove(m_partial);
        QFile::remove(m_partial + QStringLiteral("-journal"));
    }
    m_partialFile.Release();
    secret::Wipe(m_props.password);
}

void OnlineBackup::Unregister()
{
    if (!m_copies) return;
    std::erase(*m_copies, this);
    m_copies = nullptr;
}

void OnlineBackup::SourceClosing()
{
    m_copies = nullptr;
    m_sourceClosed = true;
    Release();
}

void OnlineBackup::Release()
{
    if (m_backup) sqlite3_backup_finish(std::exchange(m_backup, nullptr));
    m_snapshot = Statement();
    m_copy.reset();
}

bool OnlineBackup::Step(int pages)
{
    if (m_copied) return true;
    if (m_sourceClosed)
        throw EDatabaseError(Action(m_target), DbCause::WrongState,
                             QStringLiteral("コピーの途中でデータベースが閉じられました。もう一度バックアップを作成してください"));
    // One snapshot from the first page to the last, its rows counted in it:
    // the window's connection holds a read throughout, so another program's
    // commit waits for the copy (and is not in it) instead of starting it
    // over. What the window itself stores meanwhile commits at once and
    // reaches the copy, which the engine keeps up with its source's writes.
    if (!m_snapshot) {
        try {
            Statement hold = m_window->Prepare(QStringLiteral("SELECT count(*) FROM main.sqlite_schema"), Action(m_target));
            hold.Step();
            m_snapshot = std::move(hold);
        } catch (const EDatabaseError& e) {
            if (e.Cause() == DbCause::Locked) return false;  // only delays, as a step would
            throw;
        }
    }
    if (m_way == Way::Undecided) Choose();
    if (m_way == Way::AsStored) {
        switch (SinceChosen()) {
        case Since::Unchanged: break;
        case Since::Writing: return false;  // the engine's backup waits for it too
        case Since::Changed: StartEngineCopy(); break;
        }
    }
    if (m_way == Way::AsStored) {
        if (!CopyStored(pages)) return false;
    } else {
        const int rc = sqlite3_backup_step(m_backup, pages);
        m_pageCount = sqlite3_backup_pagecount(m_backup);
        m_remaining = sqlite3_backup_remaining(m_backup);
        if (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return false;
        if (rc != SQLITE_DONE) Fail(m_copy->Handle(), rc, Action(m_target));
        const int finished = sqlite3_backup_finish(std::exchange(m_backup, nullptr));
        if (finished != SQLITE_OK) Fail(m_copy->Handle(), finished, Action(m_target));
    }
    // Counted on the connection the pages came from, before anything else
    // can store a row there.
    m_rows = CountRows(*m_window, QStringLiteral("main"), Action(m_target));
    m_snapshot = Statement();
    Unregister();
    m_copy->Exec(QStringLiteral("DETACH DATABASE %1").arg(kSchema), Action(m_target));
    m_copy->Close();
    m_copy.reset();
    m_copied = true;
    return true;
}

// With the snapshot held. The engine's backup decrypts every page and
// encrypts it again for the copy, under the same key and salt: nearly three
// quarters of its time. Where the file itself holds the snapshot, its pages
// as stored are already the copy's.
void OnlineBackup::Choose()
{
    const QString action = Action(m_target);
    Statement mode = m_window->Prepare(QStringLiteral("PRAGMA main.journal_mode"), action);
    if (!mode.Step() || mode.Column(0).toString().compare(u"wal", Qt::CaseInsensitive) == 0) return StartEngineCopy();
    mode = Statement();
    const auto pragma = [&](const char* name) {
        Statement st = m_window->Prepare(QStringLiteral("PRAGMA main.%1").arg(QLatin1String(name)), action);
        st.Step();
        return st.ColumnInt64(0);
    };
    const qint64 pageSize = pragma("page_size"), pageCount = pragma("page_count");
    if (pageSize < 512 || pageSize > 65536 || pageCount < 1 || pageCount > std::numeric_limits<int>::max())
        return StartEngineCopy();
    m_pageSize = static_cast<int>(pageSize);
    m_pageCount = m_remaining = static_cast<int>(pageCount);
    if (sqlite3_file_control(m_window->Handle(), "main", SQLITE_FCNTL_DATA_VERSION, &m_dataVersion) != SQLITE_OK)
        return StartEngineCopy();
    m_way = Way::AsStored;
}

// What the window's connection did since Choose(). The version moves with
// every commit, the connection's own included; a transaction still open
// may have written pages of its own into the file already.
OnlineBackup::Since OnlineBackup::SinceChosen() const
{
    sqlite3* db = m_window->Handle();
    if (sqlite3_txn_state(db, "main") == SQLITE_TXN_WRITE) return Since::Writing;
    unsigned version = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK || version != m_dataVersion)
        return Since::Changed;
    return Since::Unchanged;
}

// Up to `pages` pages (all that are left when negative) from the file, as
// stored, into the copy at the same place. True once every page is there.
bool OnlineBackup::CopyStored(int pages)
{
    const QString action = Action(m_target);
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(m_window->Handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        throw EDatabaseError(action, DbCause::IoError, QStringLiteral("データベース ファイルを読み取れません"));
    // Reads of a bounded size, whatever `pages` asks for.
    const int perRead = std::max(1, (1 << 20) / m_pageSize);
    int left = pages < 0 ? m_remaining : std::min(pages, m_remaining);
    while (left > 0) {
        const int n = std::min(left, perRead);
        const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(m_pageSize);
        const off_t offset = static_cast<off_t>(m_pageCount - m_remaining) * m_pageSize;
        m_pages.resize(std::max(m_pages.size(), bytes));
        if (const int rc = file->pMethods->xRead(file, m_pages.data(), static_cast<int>(bytes), offset); rc != SQLITE_OK) {
            const Reason r = EngineReason(rc, {});
            throw EDatabaseError(action, r.cause, QStringLiteral("データベース ファイルを読み取れません (%1)").arg(r.text), {}, rc);
        }
        for (size_t done = 0; done < bytes;) {
            const ssize_t wrote = ::pwrite(m_partialFile.Fd(), m_pages.data() + done, bytes - done,
                                           offset + static_cast<off_t>(done));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                const int err = wrote < 0 ? errno : EIO;
                if (err == ENOSPC || err == EDQUOT)
                    throw EDatabaseError(action, DbCause::DiskFull, QStringLiteral("ディスクに空きがありません"));
                throw EDatabaseError(action, DbCause::IoError,
                                     QStringLiteral("コピーを書き込めません (%1)").arg(QString::fromLocal8Bit(std::strerror(err))));
            }
            done += static_cast<size_t>(wrote);
        }
        m_remaining -= n;
        left -= n;
    }
    if (m_remaining > 0) return false;
    // The disk begins writing it now, while the copy is checked, so the
    // sync before the rename finds little left to write.
    ::sync_file_range(m_partialFile.Fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
}

// From the first page: what went over as stored may be older than a page
// the connection has written since.
void OnlineBackup::StartEngineCopy()
{
    const QString action = Action(m_target);
    m_floor = PagesCopied();
    if (m_way == Way::AsStored && ::ftruncate(m_partialFile.Fd(), 0) != 0)
        throw EDatabaseError(action, DbCause::IoError,
                             QStringLiteral("コピーを書き込めません (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    m_way = Way::Engine;
    m_backup = sqlite3_backup_init(m_copy->Handle(), kSchema.toUtf8().constData(), m_window->Handle(), "main");
    if (!m_backup) Fail(m_copy->Handle(), sqlite3_errcode(m_copy->Handle()), action);
}

void OnlineBackup::CheckAndPlaceNow(std::stop_token stop)
{
    const QString action = Action(m_target);
    if (!m_copied) throw EDatabaseError(action, DbCause::WrongState, QStringLiteral("コピーが終わっていません"));
    const StopLockWaits stopWaits(stop);
    const auto stopped = [&] {
        if (stop.stop_requested()) throw EDatabaseError(action, DbCause::WrongState, QStringLiteral("中止しました"));
    };
    {
        ConnectionProperties props = m_props;
        props.dataSource = m_partial;
        std::unique_ptr<Database> copy = Database::Open(props, OpenMode::ReadOnly);
        secret::Wipe(props.password);
        stopped();
        sqlite3_progress_handler(copy->Handle(), 1000, &StopRequested, &stop);
        try {
            // The check looks every row up in each of its table's indexes, in
            // the table's order: with the engine's default cache (8 MiB) it
            // decrypted the same index pages again and again, 8 s for a
            // million rows where 32 MiB, which holds their indexes, takes 2.
            // The cap keeps the window's memory bounded; the cache grows
            // only as far as the copy needs.
            copy->Exec(QStringLiteral("PRAGMA cache_size = -%1").arg(kCheckCacheKiB), action);
            Statement check = copy->Prepare(QStringLiteral("PRAGMA integrity_check"), action);
            QStringList problems;
            while (check.Step()) problems << check.Column(0).toString();
            if (problems != QStringList{QStringLiteral("ok")})
                throw EDatabaseError(action, DbCause::Corrupt,
                                     QStringLiteral("コピーの整合性の検査で問題が見つかりました: %1").arg(problems.join(QStringLiteral("; "))));
            const auto rows = CountRows(*copy, QStringLiteral("main"), action);
            if (rows != m_rows)
                throw EDatabaseError(action, DbCause::Corrupt,
                                     QStringLiteral("コピーの表や行の数が元のデータベースと一致しません"));
        } catch (const EDatabaseError& e) {
            stopped();
            if (e.Cause() == DbCause::Corrupt) throw;
            // A page the copy cannot read back is a damaged copy, whatever
            // the engine calls it.
            throw EDatabaseError(action, DbCause::Corrupt,
                                 QStringLiteral("書き込んだコピーを読み直せません (%1)").arg(e.Reason()), e.EngineText(), e.Code());
        }
        sqlite3_progress_handler(copy->Handle(), 0, nullptr, nullptr);
        copy->Close();
    }
    stopped();
    if (!Sync(m_partial, O_RDONLY))
        throw EDatabaseError(action, DbCause::IoError, QStringLiteral("コピーをディスクに書き込めません (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    if (std::rename(QFile::encodeName(m_partial).constData(), QFile::encodeName(m_target).constData()) != 0)
        throw EDatabaseError(action, DbCause::IoError,
                             QStringLiteral("コピーを「%1」に置けません (%2)").arg(m_target, QString::fromLocal8Bit(std::strerror(errno))));
    m_placed = true;
    m_partialFile.Release();
    // The new name lasts only once the folder is on the disk too.
    Sync(QFileInfo(m_target).absolutePath(), O_RDONLY | O_DIRECTORY);
}

std::unique_ptr<data::Worker<seam::Copy::Placed>> OnlineBackup::CheckAndPlace(std::function<void()> done)
{
    return std::make_unique<data::Worker<Placed>>(
        data::Work::Check,
        [this](std::stop_token stop, std::atomic<qint64>&) {
            CheckAndPlaceNow(stop);
            return Placed{};
        },
        std::move(done));
}

}  // namespace jetdb::engine
