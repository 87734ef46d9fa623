#include "db/sqlcipher/Recovery.h"

#include "db/Actions.h"
#include "db/sqlcipher/Leftovers.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QStringList>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

namespace jetdb::engine::recovery {

// --- EngineFile --------------------------------------------------------------

EngineFile::EngineFile(const QByteArray& native, bool forLocks)
{
    // Opening reads at most the header; the engine opens the file at once. A
    // write lock needs a descriptor open for writing; the engine falls back
    // to reading when the file is read-only.
    const int flags = forLocks ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    m_openCode = sqlite3_open_v2(native.constData(), &m_db, flags, nullptr);
    if (m_openCode != SQLITE_OK) {
        m_openCode = sqlite3_extended_errcode(m_db);
        return;
    }
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(m_db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file && file->pMethods)
        m_file = file;
}

EngineFile::~EngineFile()
{
    if (m_file) m_file->pMethods->xUnlock(m_file, SQLITE_LOCK_NONE);
    sqlite3_close(m_db);
}

qint64 EngineFile::Size() const
{
    sqlite3_int64 size = -1;
    if (!m_file || m_file->pMethods->xFileSize(m_file, &size) != SQLITE_OK) return -1;
    return size;
}

bool EngineFile::Read(void* into, int n, qint64 offset) const
{
    return m_file && m_file->pMethods->xRead(m_file, into, n, offset) == SQLITE_OK;
}

bool EngineFile::Lock(int level) { return m_file && m_file->pMethods->xLock(m_file, level) == SQLITE_OK; }

void EngineFile::Unlock(int level)
{
    if (m_file) m_file->pMethods->xUnlock(m_file, level);
}

bool EngineFile::WriterActive() const
{
    int reserved = 0;
    if (m_file) m_file->pMethods->xCheckReservedLock(m_file, &reserved);
    return reserved != 0;
}

namespace {

const char* const kSuffixes[] = {"-journal", "-wal", "-shm"};

// The copies' progress on this thread, while a CountCopies lives.
struct Counting {
    std::atomic<qint64>* permille = nullptr;
    qint64 total = 0;  // bytes the recovery copies at most
    qint64 done = 0;
};
thread_local Counting t_counting;

void Copied(qint64 bytes)
{
    Counting& c = t_counting;
    if (!c.permille || c.total <= 0) return;
    c.done += bytes;
    c.permille->store(std::min<qint64>(999, c.done * 1000 / c.total));
}

[[noreturn]] void Refuse(const QString& path, DbCause cause, const QString& why, int code)
{
    throw EDatabaseError(action::OpenDatabase(path), cause, why, {}, code);
}

// Opens a companion without waiting on it (a FIFO would block for good);
// -1 unless it is a regular file.
int OpenCompanion(const QByteArray& name)
{
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool CompanionBeside(const QString& path)
{
    const QFileInfo info(path);
    const QString real = info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
    for (const char* suffix : {"-journal", "-wal"}) {
        struct stat st {};
        if (::stat(QFile::encodeName(real + QLatin1String(suffix)).constData(), &st) == 0 && st.st_size > 0) return true;
    }
    return false;
}

CountCopies::CountCopies(std::atomic<qint64>& permille) { t_counting = Counting{&permille, 0, 0}; }

CountCopies::~CountCopies()
{
    if (t_counting.permille) t_counting.permille->store(1000);
    t_counting = Counting{};
}

// The engine opens each companion by name; anything but a regular file
// there would block it or be written through.
void CheckCompanions(const QString& action, const QByteArray& native)
{
    for (const char* suffix : kSuffixes) {
        const QByteArray name = native + suffix;
        struct stat st {};
        if (::lstat(name.constData(), &st) != 0) continue;
        if (::stat(name.constData(), &st) == 0 && S_ISREG(st.st_mode)) continue;
        throw EDatabaseError(action, DbCause::NotAFile,
                             QStringLiteral("同じフォルダーにある「%1」は通常のファイルではありません。データベースの一時ファイルの名前のため、"
                                            "このままでは使えません。データベースには手を加えていません。"
                                            "これを別の場所へ移すか名前を変えてから、もう一度実行してください")
                                 .arg(QFile::decodeName(name)),
                             {}, SQLITE_CANTOPEN);
    }
}

namespace {

bool FirstByteSet(const QByteArray& name)
{
    const int fd = OpenCompanion(name);
    if (fd < 0) return false;
    char first = 0;
    const bool set = ::pread(fd, &first, 1, 0) == 1 && first != '\0';
    ::close(fd);
    return set;
}

// Which companion the engine would play now. The engine calls a journal hot
// when its first byte is set and no one is writing; a WAL is a crash's
// leftover only when no connection uses the file, since every connection
// to a file in WAL mode holds a shared lock on it for as long as it is open.
std::optional<QByteArray> HotCompanion(const QByteArray& native, EngineFile& file)
{
    const QByteArray journal = native + "-journal";
    if (FirstByteSet(journal) && !file.WriterActive()) return journal;
    const QByteArray wal = native + "-wal";
    struct stat st {};
    if (::stat(wal.constData(), &st) != 0 || st.st_size == 0) return std::nullopt;
    const bool alone = file.Lock(SQLITE_LOCK_EXCLUSIVE);
    file.Unlock(SQLITE_LOCK_SHARED);
    if (alone) return wal;
    return std::nullopt;
}

bool WriteAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool NoRoom(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// Why a copy beside the file could not be made, as the error to raise;
// `needed` is the room a recovery takes there, the file and the record.
[[noreturn]] void CopyFailed(const QString& path, const QString& companion, int err, qint64 needed)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (NoRoom(err))
        Refuse(path, DbCause::DiskFull,
               QStringLiteral("前回の異常終了の記録「%1」を取り込む前に、今のファイルの状態をフォルダー「%2」に残す空きがありません。"
                              "記録は取り込んでおらず、データベースにもこの記録にも手を加えていません。"
                              "フォルダー「%2」にデータベースと記録を合わせた大きさ (%3 バイト) 以上の空きを作ってから、もう一度実行してください")
                   .arg(companion, folder)
                   .arg(needed),
               SQLITE_FULL);
    Refuse(path, DbCause::IoError,
           QStringLiteral("前回の異常終了の記録「%1」を取り込む前に、今のファイルの状態をフォルダー「%2」に残せません (%3)。"
                          "記録は取り込んでおらず、データベースにもこの記録にも手を加えていません")
               .arg(companion, folder, QString::fromLocal8Bit(std::strerror(err))),
           SQLITE_CANTOPEN);
}

// Judged by the permission bits as well as by access(), as the open judges
// the file: one marked read-only counts as such for root too.
bool MayWrite(const QByteArray& name)
{
    struct stat st {};
    if (::stat(name.constData(), &st) != 0) return false;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
    return ::access(name.constData(), W_OK) == 0;
}

// Refuses a record that could not be played to the end: the engine writes
// the file, rewrites and removes the record, and the copies need room for
// the file and the record side by side. Checked before the first byte is
// copied, so a record that cannot be played costs no copy.
void CheckPlayable(const QString& path, const QByteArray& native, const QByteArray& companion, qint64 fileSize)
{
    const QString companionPath = QFile::decodeName(companion);
    const QString folder = QFileInfo(QFile::decodeName(native)).absolutePath();
    const QString unchanged = QStringLiteral("記録は取り込んでおらず、データベースにもこの記録にも手を加えていません。");
    const auto refuse = [&](const QString& what, const QString& name) {
        Refuse(path, DbCause::ReadOnly,
               QStringLiteral("前回の異常終了の記録「%1」を取り込めません。%2に書き込めないためです。%3"
                              "「%4」に書き込みの権限を与えてから (例: chmod u+w)、もう一度実行してください")
                   .arg(companionPath, what, unchanged, name),
               SQLITE_READONLY);
    };
    if (!MayWrite(native)) refuse(QStringLiteral("データベースのファイル"), QFile::decodeName(native));
    if (!MayWrite(companion)) refuse(QStringLiteral("記録のファイル"), companionPath);
    const QByteArray shm = native + "-shm";
    if (companion.endsWith("-wal") && ::access(shm.constData(), F_OK) == 0 && !MayWrite(shm))
        refuse(QStringLiteral("ファイル「%1」").arg(QFile::decodeName(shm)), QFile::decodeName(shm));
    if (!MayWrite(QFile::encodeName(folder))) refuse(QStringLiteral("フォルダー「%1」").arg(folder), folder);

    struct stat st {};
    struct statvfs fs {};
    const qint64 companionSize = ::stat(companion.constData(), &st) == 0 ? static_cast<qint64>(st.st_size) : 0;
    const qint64 needed = fileSize + companionSize;
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) == 0 &&
        static_cast<qint64>(fs.f_bavail) * static_cast<qint64>(fs.f_frsize) < needed)
        CopyFailed(path, companionPath, ENOSPC, needed);
}

// Copies the file through the engine's descriptor into `fd`; 0 or errno.
int CopyFile(const EngineFile& from, int fd)
{
    const qint64 size = from.Size();
    if (size < 0) return EIO;
    std::vector<char> buffer(1 << 16);
    for (qint64 at = 0; at < size;) {
        const int n = static_cast<int>(std::min<qint64>(static_cast<qint64>(buffer.size()), size - at));
        if (!from.Read(buffer.data(), n, at)) return EIO;
        if (!WriteAll(fd, buffer.data(), static_cast<size_t>(n))) return errno ? errno : EIO;
        at += n;
        Copied(n);
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Copies a companion (which holds no engine lock) to a new file; 0 or errno.
int CopyCompanion(const QByteArray& from, const QByteArray& to)
{
    const int in = OpenCompanion(from);
    if (in < 0) return EACCES;
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    int err = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) {
            err = errno ? errno : EIO;
            break;
        }
        Copied(n);
    }
    ::close(in);
    ::close(out);
    return err;
}

// Whether the engine finds the whole file in order.
bool Sound(Database& db)
{
    try {
        Statement check = db.Prepare(QStringLiteral("PRAGMA integrity_check"), QString());
        return check.Step() && check.Column(0).toString() == QLatin1String("ok") && !check.Step();
    } catch (const EDatabaseError&) {
        return false;
    }
}

// A new owner-only file beside the file for its state before a crash record
// was played; it never replaces anything. Returns its descriptor, or -1
// with errno.
int CreateKept(const QString& real, QString& kept)
{
    const QString base = real + QStringLiteral(".before-recovery-")
                         + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int n = 1; n < 100; ++n) {
        kept = n == 1 ? base : base + QStringLiteral("-%1").arg(n);
        const int fd = ::open(QFile::encodeName(kept).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The states kept beside `real` by earlier recoveries, by path, oldest first.
QStringList KeptBeside(const QString& real)
{
    const QFileInfo info(real);
    const QRegularExpression kept(QStringLiteral("^%1\\.before-recovery-\\d{8}-\\d{6}(-\\d+)?$")
                                      .arg(QRegularExpression::escape(info.fileName())));
    QStringList found;
    for (const QString& name : QDir(info.absolutePath()).entryList(QDir::Files | QDir::Hidden, QDir::Name))
        if (kept.match(name).hasMatch()) found << info.absolutePath() + u'/' + name;
    return found;
}

// Whether the file holds exactly the bytes of `kept`, read through the
// engine's descriptor.
bool SameBytes(const EngineFile& file, const QString& kept)
{
    const qint64 size = file.Size();
    if (size < 0 || QFileInfo(kept).size() != size) return false;
    const int fd = ::open(QFile::encodeName(kept).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const auto closeKept = qScopeGuard([&] { ::close(fd); });
    std::vector<char> ours(1 << 16), theirs(1 << 16);
    for (qint64 at = 0; at < size;) {
        const int n = static_cast<int>(std::min<qint64>(static_cast<qint64>(ours.size()), size - at));
        if (!file.Read(ours.data(), n, at)) return false;
        if (::pread(fd, theirs.data(), static_cast<size_t>(n), at) != n) return false;
        if (std::memcmp(ours.data(), theirs.data(), static_cast<size_t>(n)) != 0) return false;
        at += n;
    }
    return true;
}

void SyncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

Vetted Vet(const QString& path, const Opener& open, Recovery recovery)
{
    // Companions lie beside the file itself, as the engine resolves links.
    const QFileInfo info(path);
    const QString real = info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
    const QByteArray native = QFile::encodeName(real);
    CheckCompanions(action::OpenDatabase(path), native);
    // Neither record there: nothing to play, and no need to open the file.
    struct stat none {};
    if (::stat((native + "-journal").constData(), &none) != 0 && ::stat((native + "-wal").constData(), &none) != 0) return {};

    EngineFile file(native, true);
    // Held to the end: no one can play the record or write meanwhile.
    if (!file.IsOpen() || !file.Lock(SQLITE_LOCK_SHARED)) return {};
    const std::optional<QByteArray> companion = HotCompanion(native, file);
    if (!companion) return {};
    const QString companionPath = QFile::decodeName(*companion);
    const bool journal = !companion->endsWith("-wal");
    const char* suffix = journal ? "-journal" : "-wal";
    if (recovery == Recovery::LeaveToWindow)
        Refuse(path, DbCause::CrashRecord,
               QStringLiteral("同じフォルダーに前回の異常終了の記録「%1」があります。記録はウィンドウのボタンでだけ取り込むため、"
                              "ここではデータベースに手を加えていません。"
                              "ウィンドウの「作成またはテーブル表示」ボタンを押して記録を取り込んでから、もう一度実行してください")
                   .arg(companionPath),
               SQLITE_CANTOPEN);
    const qint64 fileSize = file.Size();
    CheckPlayable(path, native, *companion, fileSize);
    struct stat companionStat {};
    const qint64 needed =
        fileSize + (::stat(companion->constData(), &companionStat) == 0 ? static_cast<qint64>(companionStat.st_size) : 0);
    t_counting.total = needed + fileSize;  // the trial, then the state kept

    // The record is tried on a copy beside the file first; the copy goes
    // before the file as it is gets kept, so the folder never holds more
    // than one copy at a time. The copy is locked while it lives, so a
    // later start removes it only when this process is gone.
    const QString folder = QFileInfo(real).absolutePath();
    Generation generation{};
    {
        leftovers::OwnFile trial(leftovers::Kind::Trial, real);
        if (trial.Fd() < 0) CopyFailed(path, companionPath, errno, needed);
        const QByteArray copy = trial.Name();
        const auto removeCopy = qScopeGuard([&] {
            for (const char* s : kSuffixes) ::unlink((copy + s).constData());
            ::unlink(copy.constData());
        });
        if (const int copied = CopyFile(file, trial.Fd()); copied != 0) CopyFailed(path, companionPath, copied, needed);

        // The file alone first: a key that does not read it is a wrong
        // password, reported as such, and nothing is played anywhere. Its
        // pages may be half-written: that alone is no reason to refuse.
        generation = open(copy, true).generation;
        if (const int err = CopyCompanion(*companion, copy + suffix); err != 0) {
            if (NoRoom(err)) CopyFailed(path, companionPath, err, needed);
            Refuse(path, DbCause::AccessDenied,
                   QStringLiteral("ファイル「%1」を読み取れないため、データベースを開きません").arg(companionPath), SQLITE_CANTOPEN);
        }
        {
            Trial recovered = open(copy, false);
            if (recovered.rc != SQLITE_OK || recovered.generation != generation || !Sound(*recovered.db))
                Refuse(path, DbCause::ForeignCompanion,
                       QStringLiteral("同じフォルダーにあるファイル「%1」はこのデータベースの異常終了の記録ではないか、壊れています。"
                                      "取り込むとデータが失われるため、データベースにもこのファイルにも手を加えていません。"
                                      "このファイルを別のフォルダーへ移してから、もう一度実行してください")
                           .arg(companionPath),
                       SQLITE_CORRUPT);
        }
    }  // the copy goes here, then its lock

    // A state kept already (by a recovery that did not get to play the
    // record) is not kept twice.
    const QStringList older = KeptBeside(real);
    QString kept;
    for (const QString& candidate : older)
        if (SameBytes(file, candidate)) kept = candidate;
    const bool keptBefore = !kept.isEmpty();
    if (!keptBefore) {
        const int keptFd = CreateKept(real, kept);
        if (keptFd < 0) CopyFailed(path, companionPath, errno, needed);
        const int keptCopied = CopyFile(file, keptFd);
        ::close(keptFd);
        if (keptCopied != 0) {
            ::unlink(QFile::encodeName(kept).constData());
            CopyFailed(path, companionPath, keptCopied, needed);
        }
        SyncFolder(folder);
    }
    std::vector<std::pair<QString, qint64>> others;
    for (const QString& o : older)
        if (o != kept) others.emplace_back(o, QFileInfo(o).size());
    // The engine plays the record on the file itself at the first read,
    // once the shared lock held here is gone.
    return {generation,
            QStringLiteral("データベース「%1」は前回正しく終了しなかったため、同じフォルダーにあった異常終了の記録「%2」を取り込み、"
                           "%4。取り込む前のファイルの状態は「%3」に%5"
                           " (所有者だけが読み書きできます)。"
                           "この記録がほかの写しのものだった場合、取り込みで消えた行はこのファイルにあります。"
                           "必要な行がなければ、このファイルは削除してかまいません%6")
                .arg(real, companionPath, kept,
                     journal ? QStringLiteral("途中だった変更を元に戻しました")
                             : QStringLiteral("記録にあった変更をファイルに書き込みました"),
                     keptBefore ? QStringLiteral("前に残したものと同じため、新しい写しは作らずそのまま残してあります")
                                : QStringLiteral("残してあります"),
                     others.empty() ? QStringLiteral("。")
                                    : QStringLiteral("。同じフォルダーには、前に残したファイルもあります: %1。必要なければ削除してかまいません。")
                                          .arg(leftovers::Listing(others)))};
}

}  // namespace jetdb::engine::recovery
