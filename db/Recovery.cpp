#include "db/Recovery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <sqlite3.h>

#include <sys/stat.h>

namespace jetdb::engine::recovery {

namespace {

// Whether a writer (another process, or another connection of this one)
// is in its transaction, so its journal is live, not left by a crash. Asked
// of the engine's own file, which knows both; opening reads only the header.
bool WriterActive(const QByteArray& native)
{
    sqlite3* db = nullptr;
    int reserved = 0;
    if (sqlite3_open_v2(native.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file && file->pMethods)
            file->pMethods->xCheckReservedLock(file, &reserved);
    }
    sqlite3_close(db);
    return reserved != 0;
}

// The engine calls a journal hot when its first byte is not zero and no
// one is writing; a WAL with any content is read as part of the file.
std::optional<QByteArray> HotCompanion(const QByteArray& native)
{
    const QByteArray journal = native + "-journal";
    QFile j(QFile::decodeName(journal));
    if (j.open(QIODevice::ReadOnly)) {
        const QByteArray first = j.read(1);
        if (!first.isEmpty() && first[0] != '\0' && !WriterActive(native)) return journal;
    }
    const QByteArray wal = native + "-wal";
    struct stat st {};
    if (::stat(wal.constData(), &st) == 0 && st.st_size > 0) return wal;
    return std::nullopt;
}

[[noreturn]] void Refuse(const QString& path, const QString& companion, DbCause cause, const QString& why, int code)
{
    throw EDatabaseError(QStringLiteral("データベース「%1」を開けません").arg(path), cause, why.arg(companion), {}, code);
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

}  // namespace

std::optional<Generation> Vet(const QString& path, const Opener& open)
{
    const QByteArray native = QFile::encodeName(path);
    const std::optional<QByteArray> companion = HotCompanion(native);
    if (!companion) return std::nullopt;
    const QString companionPath = QFile::decodeName(*companion);
    const QString suffix = companion->endsWith("-wal") ? QStringLiteral("-wal") : QStringLiteral("-journal");

    // Owner-only, and what it holds is as encrypted as the file itself. A
    // missing temporary folder reads as an empty path: never the current one.
    const QString temp = QDir::tempPath();
    QTemporaryDir dir(temp + QStringLiteral("/jetdb-check-XXXXXX"));
    const QString copy = dir.filePath(QStringLiteral("check"));
    if (temp.isEmpty() || !QFileInfo(temp).isDir() || !dir.isValid() || !QFile::copy(path, copy))
        Refuse(path, companionPath, DbCause::IoError,
               QStringLiteral("前回の異常終了の記録「%1」を取り込む前に確かめるための一時的な写しを作れません"
                              " (一時フォルダーの空きを確かめてください)"),
               SQLITE_CANTOPEN);
    const QByteArray copyNative = QFile::encodeName(copy);
    // The file alone first: a key that does not read it is a wrong
    // password, reported as such, and nothing is played anywhere.
    const Generation generation = open(copyNative, true).generation;
    if (!QFile::copy(companionPath, copy + suffix))
        Refuse(path, companionPath, DbCause::AccessDenied, QStringLiteral("ファイル「%1」を読み取れないため、データベースを開きません"), SQLITE_CANTOPEN);
    Trial recovered = open(copyNative, false);
    // Only what shows for certain: a journal of an older copy of this very
    // file leaves it sound and cannot be told from its own (the engine's
    // change counter does not count commits), and refusing the file's own
    // journal would leave the file half-written.
    if (recovered.rc != SQLITE_OK || recovered.generation != generation || !Sound(*recovered.db))
        Refuse(path, companionPath, DbCause::ForeignCompanion,
               QStringLiteral("同じフォルダーにあるファイル「%1」はこのデータベースの異常終了の記録ではないか、壊れています。"
                              "取り込むとデータが失われるため、データベースにもこのファイルにも手を加えていません。"
                              "このファイルを別のフォルダーへ移してから、もう一度実行してください"),
               SQLITE_CORRUPT);
    return generation;
}

}  // namespace jetdb::engine::recovery
