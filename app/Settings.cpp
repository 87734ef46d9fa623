#include "app/Settings.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStringDecoder>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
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

std::vector<Line> SplitLines(const QByteArray& ini)
{
    std::vector<Line> lines;
    qsizetype start = 0;
    int number = 0;
    while (start < ini.size()) {
        const qsizetype nl = ini.indexOf('\n', start);
        const qsizetype stop = nl < 0 ? ini.size() : nl;
        QByteArray text = ini.mid(start, stop - start);
        if (text.endsWith('\r')) text.chop(1);
        if (number == 0 && text.startsWith(kBom)) text.remove(0, kBom.size());
        lines.push_back({++number, text, nl < 0 ? ini.size() : nl + 1, nl >= 0});
        start = stop + 1;
    }
    return lines;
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

// Puts `bytes` at `file` in one rename of an owner-only temporary file beside
// it, provided the file still holds `before` (nullopt: is still missing).
// rename() replaces a link itself, never its target; a link in place is
// refused before that, since replacing it would cut the person's link.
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
    bool placed = false;
    const auto removeTemp = qScopeGuard([&] {
        if (!placed) ::unlink(temp.constData());
    });
    const int err = WriteAndSync(fd, bytes);
    if (::close(fd) != 0 || err != 0) throw ESettingsError(WriteError(file, SystemText(err ? err : errno)));

    // Someone may have edited the file since it was read: their text wins.
    if (ReadFile(file).bytes != before)
        throw ESettingsError(WriteError(file, QStringLiteral("読み取った後に変更されました。もう一度押してください")));
    if (::rename(temp.constData(), native.constData()) != 0) throw ESettingsError(WriteError(file, SystemText(errno)));
    placed = true;
    // The rename itself lasts once the folder is on disk.
    const int dirFd = ::open(QFile::encodeName(QFileInfo(file).path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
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
    for (const Line& line : SplitLines(ini)) {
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
    return value;
}

QByteArray WithSetting(const QByteArray& ini, const QString& key, const QString& value)
{
    const QByteArray eol = ini.contains("\r\n") ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
    const QByteArray raw = value.toUtf8();
    const bool quoted = raw.startsWith('"') || (!raw.isEmpty() && (IsBlank(raw.front()) || IsBlank(raw.back())));
    const QByteArray line = key.toUtf8() + '=' + (quoted ? '"' + raw + '"' : raw) + eol;

    for (const Line& l : SplitLines(ini)) {
        const auto section = SectionOf(l.text);
        if (!section || !SameName(*section, kGeneral)) continue;
        QByteArray out = ini;
        out.insert(l.end, (l.hasLineEnd ? QByteArray() : eol) + line);
        return out;
    }
    QByteArray out = ini;
    if (!out.isEmpty() && !out.endsWith('\n')) out += eol;
    return out + "[General]" + eol + line;
}

QString GeneratePassword()
{
    static const char kAlphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";
    static_assert(sizeof kAlphabet - 1 == 32);
    QString password;
    for (int i = 0; i < 26; ++i) password += QLatin1Char(kAlphabet[QRandomGenerator::system()->generate() % 32]);
    return password;
}

namespace {

std::optional<PasswordSetting> PasswordIn(const FileContent& content, const QString& file, const QString& key)
{
    if (!content.bytes) return std::nullopt;
    const std::optional<QString> value = ReadSetting(*content.bytes, key, file);
    if (!value) return std::nullopt;
    return PasswordSetting{*value, (content.mode & 077) != 0, (content.mode & (S_IRGRP | S_IROTH)) != 0,
                           (content.mode & (S_IWGRP | S_IWOTH)) != 0};
}

}  // namespace

std::optional<PasswordSetting> ReadPassword(const QString& file, const QString& key)
{
    return PasswordIn(ReadFile(file), file, key);
}

PasswordSetting LoadOrAddPassword(const QString& file, const QString& key)
{
    const FileContent content = ReadFile(file);
    if (auto setting = PasswordIn(content, file, key)) return *setting;
    const QString password = GeneratePassword();
    MakeFolder(QFileInfo(file).path());
    ReplaceFile(file, key, content.bytes, WithSetting(content.bytes.value_or(QByteArray()), key, password));
    return {password, false};
}
