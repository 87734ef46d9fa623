#include "app/Settings.h"

#include "db/Secret.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QThread>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <mutex>
#include <vector>

ESettingsError::ESettingsError(const QString& message)
    : std::runtime_error(message.toStdString()), m_message(message)
{
}

namespace {

// Larger than any settings file a person writes; read whole.
constexpr qsizetype kMaxFileSize = 1 << 20;

const QByteArray kBom = QByteArrayLiteral("\xEF\xBB\xBF");
const QByteArray kGeneral = QByteArrayLiteral("General");

// Overwrites bytes that held a password before they go back to the heap.
void WipeBytes(QByteArray& bytes)
{
    if (bytes.isDetached() && !bytes.isEmpty()) std::memset(bytes.data(), 0, static_cast<size_t>(bytes.size()));
    bytes.clear();
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

QByteArray TrimBlanks(QByteArray text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text.at(begin))) ++begin;
    while (end > begin && IsBlank(text.at(end - 1))) --end;
    return text.mid(begin, end - begin);
}

bool SameName(const QByteArray& a, const QByteArray& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// One line of the file, its line end taken off.
struct Line {
    int number;           // from 1
    QByteArray text;      // without "\n", one trailing "\r" and a leading BOM
    qsizetype end;        // offset just past its "\n" (or the end of the file)
    bool hasLineEnd;
};

// A file with no "\n" at all ends its lines with "\r" alone, as old Mac
// editors save; elsewhere a lone "\r" stays in its line, so a stray one in
// a value is refused rather than cutting the password short.
std::vector<Line> SplitLines(const QByteArray& ini)
{
    const char end = ini.contains('\n') ? '\n' : '\r';
    std::vector<Line> lines;
    qsizetype start = 0;
    int number = 0;
    while (start < ini.size()) {
        const qsizetype nl = ini.indexOf(end, start);
        const qsizetype stop = nl < 0 ? ini.size() : nl;
        QByteArray text = ini.mid(start, stop - start);
        if (end == '\n' && text.endsWith('\r')) text.chop(1);
        if (number == 0 && text.startsWith(kBom)) text.remove(0, kBom.size());
        lines.push_back({++number, text, nl < 0 ? ini.size() : nl + 1, nl >= 0});
        start = stop + 1;
    }
    return lines;
}

// How a settings file's text is stored. Windows editors save "Unicode" as
// UTF-16 with a byte-order mark.
enum class Encoding { Utf8, Utf16LE, Utf16BE };

// The file's text as UTF-8 for the line reader, and how to store it again.
struct FileText {
    QByteArray utf8;
    Encoding encoding = Encoding::Utf8;
};

QByteArray Encoded(const QByteArray& utf8, Encoding encoding)
{
    if (encoding == Encoding::Utf8) return utf8;
    const QString text = QString::fromUtf8(utf8);
    QByteArray out = encoding == Encoding::Utf16LE ? QByteArrayLiteral("\xFF\xFE") : QByteArrayLiteral("\xFE\xFF");
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xff);
        out.append(encoding == Encoding::Utf16LE ? lo : hi);
        out.append(encoding == Encoding::Utf16LE ? hi : lo);
    }
    return out;
}

[[noreturn]] void NotText(const QString& file, const QString& why)
{
    throw ESettingsError(QStringLiteral("設定ファイル「%1」はテキストとして読めません: %2。"
                                        "UTF-8 か、BOM 付きの UTF-16 で保存してください")
                             .arg(file, why));
}

// Takes UTF-8 (with or without a BOM) and UTF-16 with its BOM, in either
// byte order. Anything that is not UTF-16 where its BOM says so is refused,
// so that such a file is never read wrong nor written to (NUL characters,
// as UTF-16 without a BOM has, are refused by ReadSetting).
FileText AsUtf8(const QByteArray& bytes, const QString& file)
{
    const bool le = bytes.startsWith("\xFF\xFE"), be = bytes.startsWith("\xFE\xFF");
    if (!le && !be) return {bytes, Encoding::Utf8};
    if (le && bytes.startsWith(QByteArrayLiteral("\xFF\xFE\0\0"))) NotText(file, QStringLiteral("UTF-32 です"));
    if (bytes.size() % 2 != 0) NotText(file, QStringLiteral("UTF-16 として長さが奇数です"));
    QString text;
    text.reserve(bytes.size() / 2 - 1);
    for (qsizetype i = 2; i < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        text += QChar(static_cast<char16_t>(le ? (b << 8 | a) : (a << 8 | b)));
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate()) NotText(file, QStringLiteral("UTF-16 として正しくない文字があります"));
    }
    FileText t{text.toUtf8(), le ? Encoding::Utf16LE : Encoding::Utf16BE};
    jetdb::secret::Wipe(text);
    return t;
}

// The section a header line opens, or nullopt for any other line.
std::optional<QByteArray> SectionOf(const QByteArray& line)
{
    const QByteArray t = TrimBlanks(line);
    if (!t.startsWith('[')) return std::nullopt;
    const qsizetype close = t.indexOf(']');
    return TrimBlanks(t.mid(1, (close < 0 ? t.size() : close) - 1));
}

// True when `text` begins with the name `name` as a word of its own.
bool StartsWithName(const QByteArray& text, const QByteArray& name)
{
    if (text.size() < name.size() || !SameName(text.left(name.size()), name)) return false;
    if (text.size() == name.size()) return true;
    const char next = text.at(name.size());
    return !(std::isalnum(static_cast<unsigned char>(next)) || next == '_' || next == '-' || next == '.');
}

bool IsComment(const QByteArray& trimmed) { return trimmed.startsWith(';') || trimmed.startsWith('#'); }

bool IsControl(char32_t c) { return (c < 0x20 && c != u'\t') || (c >= 0x7f && c < 0xa0); }

[[noreturn]] void LineError(const QString& file, int line, const QString& key, const QString& why)
{
    throw ESettingsError(QStringLiteral("設定ファイル「%1」の %2 行目: %3 %4").arg(file).arg(line).arg(key, why));
}

// The bytes as text, or nullopt when they are not exactly UTF-8. A leading
// BOM is kept: it is part of what was written.
std::optional<QString> DecodeUtf8(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = utf8.decode(bytes);
    if (utf8.hasError() || text.toUtf8() != bytes) return std::nullopt;
    return text;
}

// The text after "=", taken as written by the rule of ReadSetting.
QString ValueOf(const QByteArray& raw, const QString& file, int line, const QString& key)
{
    const std::optional<QString> text = DecodeUtf8(raw);
    if (!text) LineError(file, line, key, QStringLiteral("の値に UTF-8 として読めないバイトがあります。UTF-8 で保存してください"));
    for (const char32_t c : text->toUcs4())
        if (IsControl(c)) LineError(file, line, key, QStringLiteral("の値に制御文字があります"));

    QByteArray value = TrimBlanks(raw);
    if (value.isEmpty() && !raw.isEmpty())
        LineError(file, line, key,
                  QStringLiteral("の値が空白だけです。暗号化しないときは = の後に何も書かず、"
                                 "空白をパスワードにするときは \" で囲んでください"));
    if (value.startsWith('"')) {
        if (value.size() < 2 || !value.endsWith('"'))
            LineError(file, line, key, QStringLiteral("の値が \" で始まっていますが、行の終わりが \" ではありません"));
        value = value.mid(1, value.size() - 2);
    }
    return *DecodeUtf8(value);  // cut at ASCII, so still UTF-8
}

QString ReadError(const QString& file, const QString& why)
{
    return QStringLiteral("設定ファイル「%1」を読み取れません: %2").arg(file, why);
}

QString WriteError(const QString& file, const QString& why)
{
    return QStringLiteral("設定ファイル「%1」に書き込めません: %2").arg(file, why);
}

QString SystemText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

QString AbsoluteFromEnv(const char* name)
{
    const QString value = QFile::decodeName(qgetenv(name));
    return value.startsWith(u'/') ? value : QString();
}

QString HomeFolder()
{
    QString home = AbsoluteFromEnv("HOME");
    if (home.isEmpty()) {
        std::vector<char> buffer(16384);
        passwd pw {};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
            home = QFile::decodeName(found->pw_dir);
    }
    if (!home.startsWith(u'/'))
        throw ESettingsError(QStringLiteral("設定ファイルの場所がわかりません: ホームフォルダーが絶対パスで与えられていません"));
    return home;
}

// The file's bytes, or nullopt when nothing is at the path.
struct FileContent {
    std::optional<QByteArray> bytes;
    mode_t mode = 0;
};

FileContent ReadFile(const QString& file)
{
    const QByteArray native = QFile::encodeName(file);
    // Non-blocking, so a FIFO in its place cannot hang the press.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        throw ESettingsError(ReadError(file, SystemText(errno)));
    }
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw ESettingsError(ReadError(file, SystemText(errno)));
    if (!S_ISREG(st.st_mode)) throw ESettingsError(ReadError(file, QStringLiteral("普通のファイルではありません")));
    if (st.st_size > kMaxFileSize) throw ESettingsError(ReadError(file, QStringLiteral("大きすぎます")));
    QByteArray bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ESettingsError(ReadError(file, SystemText(errno)));
        if (n == 0) break;
        bytes.append(buffer, n);
        if (bytes.size() > kMaxFileSize) throw ESettingsError(ReadError(file, QStringLiteral("大きすぎます")));
    }
    return {bytes, st.st_mode};
}

// Makes `dir` and its missing parents, each owner-only.
void MakeFolder(const QString& dir)
{
    const QByteArray native = QFile::encodeName(dir);
    if (::mkdir(native.constData(), 0700) == 0) return;
    int err = errno;
    if (err == ENOENT) {
        const QString parent = QFileInfo(dir).path();
        if (parent != dir) {
            MakeFolder(parent);
            if (::mkdir(native.constData(), 0700) == 0) return;
            err = errno;
        }
    }
    struct stat st {};
    if (err == EEXIST && ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw ESettingsError(QStringLiteral("設定フォルダー「%1」を作成できません: %2").arg(dir, SystemText(err)));
}

// Writes and flushes all of `bytes`; 0, or the errno of the failure.
int WriteAndSync(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += n;
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Puts `bytes` at `file` from an owner-only temporary file beside it,
// provided the file still holds `before` (nullopt: is still missing). A new
// file is put in place with link(), which fails when the name exists, so of
// two first starts only one can win; an existing one is replaced in one
// rename. rename() replaces a link itself, never its target; a link in place
// is refused before that, since replacing it would cut the person's link.
void ReplaceFile(const QString& file, const QString& key, const std::optional<QByteArray>& before,
                 const QByteArray& bytes)
{
    const QByteArray native = QFile::encodeName(file);
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode))
        throw ESettingsError(QStringLiteral("設定ファイル「%1」はシンボリックリンクなので、%2 を書き足しません。"
                                            "リンク先のファイルの [General] の下に %2= の行を書いてください")
                                 .arg(file, key));
    // The rename would get past a read-only mode: the person set it, so it stands.
    if (before && (st.st_mode & S_IWUSR) == 0) throw ESettingsError(WriteError(file, QStringLiteral("読み取り専用です")));

    QByteArray temp = native + ".new-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // 0600
    if (fd < 0) throw ESettingsError(WriteError(file, SystemText(errno)));
    const auto removeTemp = qScopeGuard([&] { ::unlink(temp.constData()); });
    const int err = WriteAndSync(fd, bytes);
    if (::close(fd) != 0 || err != 0) throw ESettingsError(WriteError(file, SystemText(err ? err : errno)));

    if (!before) {
        // Another start that got there first has won: the caller reads its file.
        if (::link(temp.constData(), native.constData()) != 0 && errno != EEXIST) {
            if (errno != EPERM && errno != EOPNOTSUPP) throw ESettingsError(WriteError(file, SystemText(errno)));
            // No hard links on this file system: claim the name first.
            const int claim = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (claim < 0) {
                if (errno == EEXIST) return;
                throw ESettingsError(WriteError(file, SystemText(errno)));
            }
            ::close(claim);
            if (::rename(temp.constData(), native.constData()) != 0) throw ESettingsError(WriteError(file, SystemText(errno)));
        }
    } else {
        // Someone may have edited the file since it was read: their text wins.
        std::optional<QByteArray> now = ReadFile(file).bytes;
        const bool changed = now != before;
        if (now) WipeBytes(*now);
        if (changed) throw ESettingsError(WriteError(file, QStringLiteral("読み取った後に変更されました。もう一度押してください")));
        if (::rename(temp.constData(), native.constData()) != 0) throw ESettingsError(WriteError(file, SystemText(errno)));
    }
    // The new name lasts once the folder is on disk.
    const int dirFd = ::open(QFile::encodeName(QFileInfo(file).path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}


// The setting as the file holds it now, with the file's mode. Without it,
// `without` gets the file's bytes (nullopt: no file), for the setting to be
// added to.
std::optional<PasswordSetting> Held(const QString& file, const QString& key,
                                    std::optional<QByteArray>* without = nullptr)
{
    FileContent content = ReadFile(file);
    const auto wipe = qScopeGuard([&] {
        if (content.bytes) WipeBytes(*content.bytes);
    });
    if (!content.bytes) return std::nullopt;
    if (const std::optional<QString> value = ReadSetting(*content.bytes, key, file))
        return PasswordSetting{*value, (content.mode & 077) != 0, (content.mode & (S_IRGRP | S_IROTH)) != 0,
                               (content.mode & (S_IWGRP | S_IWOTH)) != 0};
    if (without) *without = QByteArray(content.bytes->constData(), content.bytes->size());
    return std::nullopt;
}

}  // namespace

QString SettingsFilePath()
{
    QString config = AbsoluteFromEnv("XDG_CONFIG_HOME");
    if (config.isEmpty()) config = HomeFolder() + QStringLiteral("/.config");
    return config + QStringLiteral("/jetdb/jetdb.ini");
}

std::optional<QString> ReadSetting(const QByteArray& ini, const QString& key, const QString& file)
{
    const QByteArray wanted = key.toUtf8();
    std::optional<QString> value;
    int foundAt = 0;
    bool inGeneral = true;  // lines before any header
    const FileText text = AsUtf8(ini, file);
    for (const Line& line : SplitLines(text.utf8)) {
        const QByteArray trimmed = TrimBlanks(line.text);
        if (trimmed.isEmpty() || IsComment(trimmed)) continue;
        if (const auto section = SectionOf(trimmed)) {
            inGeneral = SameName(*section, kGeneral);
            continue;
        }
        const qsizetype eq = line.text.indexOf('=');
        if (!SameName(TrimBlanks(eq < 0 ? line.text : line.text.left(eq)), wanted)) {
            // "DatabasePassword: x" or "DatabasePassword x" means the setting too.
            if (StartsWithName(trimmed, wanted))
                LineError(file, line.number, key, QStringLiteral("の後に = がありません"));
            continue;
        }
        if (!inGeneral) LineError(file, line.number, key, QStringLiteral("は [General] の下に書いてください"));
        if (eq < 0) LineError(file, line.number, key, QStringLiteral("の後に = がありません"));
        if (foundAt)
            throw ESettingsError(QStringLiteral("設定ファイル「%1」の %2 行目と %3 行目の両方に %4 があります。一つにしてください")
                                     .arg(file)
                                     .arg(foundAt)
                                     .arg(line.number)
                                     .arg(key));
        value = ValueOf(line.text.mid(eq + 1), file, line.number, key);
        foundAt = line.number;
    }
    // Text has no NUL: this is UTF-16 without its BOM, or not text at all,
    // and what it holds cannot be told.
    if (text.utf8.contains('\0')) NotText(file, QStringLiteral("NUL 文字があります (BOM のない UTF-16 などの形式)"));
    return value;
}

QByteArray WithSetting(const QByteArray& ini, const QString& key, const QString& value)
{
    const FileText text = AsUtf8(ini, QString());
    const QByteArray& utf8 = text.utf8;
    const QByteArray eol = utf8.contains("\r\n")  ? QByteArrayLiteral("\r\n")
                           : utf8.contains('\n') ? QByteArrayLiteral("\n")
                           : utf8.contains('\r') ? QByteArrayLiteral("\r")
                                                  : QByteArrayLiteral("\n");
    const QByteArray raw = value.toUtf8();
    const bool quoted = raw.startsWith('"') || (!raw.isEmpty() && (IsBlank(raw.front()) || IsBlank(raw.back())));
    const QByteArray line = key.toUtf8() + '=' + (quoted ? '"' + raw + '"' : raw) + eol;

    for (const Line& l : SplitLines(utf8)) {
        const auto section = SectionOf(l.text);
        if (!section || !SameName(*section, kGeneral)) continue;
        QByteArray out = utf8;
        out.insert(l.end, (l.hasLineEnd ? QByteArray() : eol) + line);
        return Encoded(out, text.encoding);
    }
    QByteArray out = utf8;
    if (!out.isEmpty() && !out.endsWith(eol.back())) out += eol;
    return Encoded(out + "[General]" + eol + line, text.encoding);
}

QString GeneratePassword()
{
    static const char kAlphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";
    static_assert(sizeof kAlphabet - 1 == 32);
    QString password;
    for (int i = 0; i < 26; ++i) password += QLatin1Char(kAlphabet[QRandomGenerator::system()->generate() % 32]);
    return password;
}

std::optional<PasswordSetting> ReadPassword(const QString& file, const QString& key)
{
    jetdb::secret::KeepSecretsOutOfDumps();
    return Held(file, key);
}

std::optional<QString> ReadFileSetting(const QString& file, const QString& key)
{
    if (auto held = Held(file, key)) return held->password;
    return std::nullopt;
}

PasswordSetting LoadOrAddPassword(const QString& file, const QString& key)
{
    jetdb::secret::KeepSecretsOutOfDumps();
    if (auto held = Held(file, key)) return *held;

    const QString dir = QFileInfo(file).path();
    MakeFolder(dir);
    const FolderLock lock(dir);
    std::optional<QByteArray> before;
    if (auto held = Held(file, key, &before)) return *held;
    QString password = GeneratePassword();
    QByteArray after = WithSetting(before.value_or(QByteArray()), key, password);
    jetdb::secret::Wipe(password);
    const auto wipe = qScopeGuard([&] {
        WipeBytes(after);
        if (before) WipeBytes(*before);
    });
    ReplaceFile(file, key, before, after);
    // What the file holds is the password, whoever wrote it.
    if (auto held = Held(file, key)) return *held;
    throw ESettingsError(ReadError(file, QStringLiteral("書き足した %1 を読み取れません").arg(key)));
}

namespace {

// The folders this process holds: a second lock on one would wait for the
// first for good (a flock taken twice in a process is refused like
// another's), and the first already makes the others take turns.
std::mutex g_lockedMutex;
std::vector<std::pair<dev_t, ino_t>> g_locked;

}  // namespace

FolderLock::FolderLock(const QString& dir, int waitMs)
    : m_fd(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
        Release();
        return;
    }
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    {
        const std::lock_guard lock(g_lockedMutex);
        if (std::find(g_locked.begin(), g_locked.end(), id) != g_locked.end()) {
            ::close(std::exchange(m_fd, -1));
            return;
        }
    }
    if (waitMs < 0) {
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    } else {
        const QDeadlineTimer deadline(waitMs);
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (deadline.hasExpired()) {
                Release();
                return;
            }
            QThread::msleep(10);
        }
    }
    const std::lock_guard lock(g_lockedMutex);
    g_locked.push_back(id);
    m_id = id;
}

FolderLock::~FolderLock() { Release(); }

void FolderLock::Release()
{
    if (m_id) {
        const std::lock_guard lock(g_lockedMutex);
        std::erase(g_locked, *m_id);
        m_id.reset();
    }
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}
