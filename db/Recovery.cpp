#include "db/Recovery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <sqlite3.h>

#include <sys/stat.h>
#include <cstring>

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

[[noreturn]] void Refuse(const QString& path, const QString& companion, const QString& why, int code)
{
    throw EDatabaseError(QStringLiteral("データベース「%1」を開けません: %2").arg(path, why.arg(companion)), code);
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

// The file change counter (header offset 24), which every committed
// transaction steps by one from a random start: copies of one file share
// it, and it says how far apart two states of a file are. Read from the
// decrypted pages the engine hands out (this build of it has no page
// table); the plain pages are wiped before they are freed.
std::optional<quint32> ChangeCounter(Database& db)
{
    sqlite3_int64 size = 0;
    unsigned char* pages = sqlite3_serialize(db.Handle(), "main", &size, 0);
    if (!pages) return std::nullopt;
    std::optional<quint32> counter;
    if (size >= 28) counter = quint32(pages[24]) << 24 | quint32(pages[25]) << 16 | quint32(pages[26]) << 8 | pages[27];
    std::memset(pages, 0, static_cast<size_t>(size));
    sqlite3_free(pages);
    return counter;
}

// Whether `recovered` can be `alone` after its own companion is played. A
// crash journal takes the file back to where its transaction began, at most
// one commit back. In WAL mode the engine leaves the counter alone, so a WAL
// from an older copy of the file shows only when it breaks the file.
bool Follows(quint32 alone, quint32 recovered, bool wal)
{
    const quint32 ahead = recovered - alone;  // modulo 2^32
    return wal ? ahead < 0x80000000u : (ahead == 0 || ahead == 0xffffffffu);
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
        Refuse(path, companionPath,
               QStringLiteral("前回の異常終了の記録「%1」を取り込む前に確かめるための一時的な写しを作れません"
                              " (一時フォルダーの空きを確かめてください)"),
               SQLITE_CANTOPEN);
    const QByteArray copyNative = QFile::encodeName(copy);
    Generation generation;
    std::optional<quint32> counter;
    {
        // The file alone first: a key that does not read it is a wrong
        // password, reported as such, and nothing is played anywhere.
        const Trial alone = open(copyNative, true);
        generation = alone.generation;
        counter = ChangeCounter(*alone.db);
    }
    if (!QFile::copy(companionPath, copy + suffix))
        Refuse(path, companionPath, QStringLiteral("ファイル「%1」を読み取れないため、データベースを開きません"), SQLITE_CANTOPEN);
    Trial recovered = open(copyNative, false);
    const auto belongs = [&] {
        if (recovered.rc != SQLITE_OK || recovered.generation != generation || !Sound(*recovered.db)) return false;
        // Unread (no memory for the pages), the counters prove nothing either
        // way; refusing the file's own journal would leave it half-written.
        const std::optional<quint32> after = ChangeCounter(*recovered.db);
        return !counter || !after || Follows(*counter, *after, suffix == QLatin1String("-wal"));
    };
    if (!belongs())
        Refuse(path, companionPath,
               QStringLiteral("同じフォルダーにあるファイル「%1」はこのデータベースの異常終了の記録ではないか、壊れています。"
                              "取り込むとデータが失われるため、データベースにもこのファイルにも手を加えていません。"
                              "このファイルを別のフォルダーへ移してから、もう一度実行してください"),
               SQLITE_CORRUPT);
    return generation;
}

}  // namespace jetdb::engine::recovery
