#include "db/sqlcipher/Leftovers.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace jetdb::engine::leftovers {

namespace {

const char* const kCompanions[] = {"-journal", "-wal", "-shm"};

// The files this process holds: a flock taken twice in one process is
// refused like another's, but the open and close it costs would drop the
// engine's own locks on the file, so they are never tried.
std::mutex g_heldMutex;
std::vector<std::pair<dev_t, ino_t>> g_held;

bool HeldHere(const struct stat& st)
{
    const std::lock_guard lock(g_heldMutex);
    return std::find(g_held.begin(), g_held.end(), std::pair{st.st_dev, st.st_ino}) != g_held.end();
}

QByteArray RandomPart()
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray part(6, '\0');
    for (char& c : part) c = kChars[QRandomGenerator::system()->bounded(static_cast<quint32>(sizeof kChars - 1))];
    return part;
}

QByteArray NameFor(Kind kind, const QFileInfo& beside, const QByteArray& random)
{
    if (kind == Kind::Trial)
        return QFile::encodeName(beside.absolutePath() + QStringLiteral("/.") + beside.fileName()) + ".jetdb-checking-" + random;
    return QFile::encodeName(beside.absoluteFilePath()) + ".jetdb-" + random + ".part";
}

const QRegularExpression& OwnPattern()
{
    // The base name, then which companion of it, if any.
    static const QRegularExpression pattern(QStringLiteral(
        "^(\\..+\\.jetdb-checking-[A-Za-z0-9]{6}|.+\\.jetdb-[A-Za-z0-9]{6}\\.part)(-journal|-wal|-shm)?$"));
    return pattern;
}

// Removes `path` when it is a regular file; adds it to `removed`.
void RemoveFile(const QString& path, std::vector<std::pair<QString, qint64>>& removed)
{
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::unlink(native.constData()) == 0) removed.emplace_back(path, static_cast<qint64>(st.st_size));
}

}  // namespace

OwnFile::OwnFile(Kind kind, const QString& path)
{
    const QFileInfo beside(path);
    // Made unnamed and locked first, then named: no other start ever sees
    // it by its name without the lock.
    int fd = ::open(QFile::encodeName(beside.absolutePath()).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const bool unnamed = fd >= 0;
    if (unnamed && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return;
    }
    if (!unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = NameFor(kind, beside, RandomPart());
        if (unnamed) {
            char self[64];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
            if (::linkat(AT_FDCWD, self, AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0) {
                m_fd = fd;
                m_name = name;
                break;
            }
        } else {
            // A file system without unnamed files: named at once, locked
            // right after.
            const int made = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (made >= 0) {
                ::flock(made, LOCK_EX | LOCK_NB);
                m_fd = made;
                m_name = name;
                break;
            }
        }
        if (errno != EEXIST) break;
    }
    if (m_fd < 0) {
        const int err = errno;
        if (unnamed) ::close(fd);
        errno = err;
        return;
    }
    struct stat st {};
    if (::fstat(m_fd, &st) == 0) {
        const std::lock_guard lock(g_heldMutex);
        g_held.emplace_back(st.st_dev, st.st_ino);
    }
}

OwnFile::~OwnFile() { Release(); }

OwnFile::OwnFile(OwnFile&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)), m_name(std::move(o.m_name)) {}

OwnFile& OwnFile::operator=(OwnFile&& o) noexcept
{
    if (this != &o) {
        Release();
        m_fd = std::exchange(o.m_fd, -1);
        m_name = std::move(o.m_name);
    }
    return *this;
}

void OwnFile::Release()
{
    if (m_fd < 0) return;
    struct stat st {};
    if (::fstat(m_fd, &st) == 0) {
        const std::lock_guard lock(g_heldMutex);
        if (const auto it = std::find(g_held.begin(), g_held.end(), std::pair{st.st_dev, st.st_ino}); it != g_held.end())
            g_held.erase(it);
    }
    ::close(std::exchange(m_fd, -1));
}

bool IsOwnName(const QString& fileName) { return OwnPattern().match(fileName).hasMatch(); }

std::vector<std::pair<QString, qint64>> RemoveLeftovers(const QString& folder)
{
    std::vector<std::pair<QString, qint64>> removed;
    std::map<QString, bool> bases;  // base name -> it is there itself
    // Read by name first: a folder of the user's files holds none of ours,
    // and telling files from folders costs a look at each.
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) return removed;
    while (const dirent* entry = ::readdir(dir)) {
        if (!std::strstr(entry->d_name, ".jetdb-")) continue;
        const QString name = QFile::decodeName(entry->d_name);
        const QRegularExpressionMatch m = OwnPattern().match(name);
        if (!m.hasMatch() || QFileInfo(folder + u'/' + name).isDir()) continue;
        bases[m.captured(1)] |= m.captured(2).isEmpty();
    }
    ::closedir(dir);
    for (const auto& [base, there] : bases) {
        const QString path = folder + u'/' + base;
        const QByteArray native = QFile::encodeName(path);
        int fd = -1;
        if (there) {
            struct stat st {};
            if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode) || HeldHere(st)) continue;
            fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat held {};
            // Held by a live process, or no longer the file at the name.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 ||
                ::lstat(native.constData(), &st) != 0 || held.st_ino != st.st_ino || held.st_dev != st.st_dev) {
                ::close(fd);
                continue;
            }
        }
        // A companion without its file belongs to no one any more.
        for (const char* suffix : kCompanions) RemoveFile(path + QLatin1String(suffix), removed);
        if (there) RemoveFile(path, removed);
        if (fd >= 0) ::close(fd);
    }
    return removed;
}

QString Listing(const std::vector<std::pair<QString, qint64>>& files)
{
    QStringList items;
    for (const auto& [path, size] : files) items << QStringLiteral("「%1」(%2 バイト)").arg(path).arg(size);
    return items.join(QStringLiteral("、"));
}

}  // namespace jetdb::engine::leftovers
