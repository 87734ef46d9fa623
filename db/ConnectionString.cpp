#include "db/ConnectionString.h"

#include "db/DBError.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString kProvider = QStringLiteral("Microsoft.Jet.OLEDB.4.0");
const QString kKeyProvider = QStringLiteral("Provider");
const QString kKeyDataSource = QStringLiteral("Data Source");
const QString kKeyPassword = QStringLiteral("Jet OLEDB:Database Password");
// A server's: the same slot as the file's password.
const QString kKeyServerPassword = QStringLiteral("Password");

[[noreturn]] void Unusable(const QString& action, const QString& why = {})
{
    throw EDatabaseError(action, DbCause::BadConnectionString, why);
}

[[noreturn]] void Malformed(const QString& why) { Unusable(QStringLiteral("接続文字列が正しくありません"), why); }

bool IsQuote(QChar c) { return c == u'"' || c == u'\''; }

// Reads the value that starts at `i` (white space after the "=" already
// skipped) up to its ";" or the end, and leaves `i` there. `item` names the
// pair in messages, never by its value, which may be the password.
QString ReadValue(const QString& text, qsizetype& i, const QString& item)
{
    const qsizetype n = text.size();
    if (i >= n || !IsQuote(text.at(i))) {
        const qsizetype end = text.indexOf(u';', i);
        const QString value = text.mid(i, (end < 0 ? n : end) - i).trimmed();
        i = end < 0 ? n : end;
        return value;
    }
    QString value;
    const QChar quote = text.at(i++);
    bool closed = false;
    while (i < n) {
        if (text.at(i) == quote) {
            if (i + 1 < n && text.at(i + 1) == quote) {
                value += quote;
                i += 2;
                continue;
            }
            ++i;
            closed = true;
            break;
        }
        value += text.at(i++);
    }
    if (!closed) Malformed(QStringLiteral("%1の引用符が閉じていません").arg(item));
    while (i < n && text.at(i).isSpace()) ++i;
    if (i < n && text.at(i) != u';') Malformed(QStringLiteral("%1の引用符の後に余分な文字があります").arg(item));
    return value;
}

// Which of the three keys `key` is (0 provider, 1 data source, 2 password), or -1.
int SlotOf(const QString& key)
{
    const QString* keys[] = {&kKeyProvider, &kKeyDataSource, &kKeyPassword};
    for (int slot = 0; slot < 3; ++slot)
        if (key.compare(*keys[slot], Qt::CaseInsensitive) == 0) return slot;
    return key.compare(kKeyServerPassword, Qt::CaseInsensitive) == 0 ? 2 : -1;
}

// What a whole string must name: the one provider and a data source.
void CheckProperties(const ConnectionProperties& props, bool providerAfterPassword)
{
    if (props.provider.isEmpty()) Unusable(QStringLiteral("接続文字列にプロバイダー (Provider) がありません"));
    if (props.provider.compare(kProvider, Qt::CaseInsensitive) != 0 && !IsServer(props)) {
        const QString usable = kProvider + QStringLiteral(" と ") + kServerProvider;
        Unusable(providerAfterPassword
                     ? QStringLiteral("このプロバイダーは使用できません (使用できるのは %1 だけです)").arg(usable)
                     : QStringLiteral("プロバイダー「%1」は使用できません (使用できるのは %2 だけです)").arg(props.provider, usable));
    }
    if (props.dataSource.isEmpty()) Unusable(QStringLiteral("接続文字列にデータ ソース (Data Source) がありません"));
}

}  // namespace

bool IsServer(const ConnectionProperties& props) { return props.provider.compare(kServerProvider, Qt::CaseInsensitive) == 0; }

ConnectionProperties ParseConnectionString(const QString& text)
{
    ConnectionProperties props;
    bool seen[3] = {false, false, false};
    const qsizetype n = text.size();
    qsizetype i = 0;
    int item = 0;
    // Whatever follows the password's key may be a piece of an unquoted
    // password that contains ";", so from there on messages name items by
    // position and echo neither keys nor values.
    bool afterPassword = false;
    bool providerAfterPassword = false;
    const auto itemName = [&](const QString& key) {
        return afterPassword ? QStringLiteral("%1 番目の項目").arg(item) : QStringLiteral("「%1」").arg(key);
    };
    while (i < n) {
        ++item;
        // Key: up to "=", surrounding white space dropped.
        const qsizetype eq = text.indexOf(u'=', i);
        const qsizetype semi = text.indexOf(u';', i);
        if (eq < 0 || (semi >= 0 && semi < eq)) {
            // Named by position: the text may be a piece of a password.
            const QString rest = text.mid(i, semi < 0 ? n - i : semi - i).trimmed();
            if (!rest.isEmpty()) Malformed(QStringLiteral("%1 番目の項目に = がありません").arg(item));
            i = semi < 0 ? n : semi + 1;
            continue;
        }
        const QString key = text.mid(i, eq - i).trimmed();
        if (key.isEmpty()) Malformed(QStringLiteral("キーのない値があります"));
        i = eq + 1;
        while (i < n && text.at(i).isSpace()) ++i;

        const QString value = ReadValue(text, i, itemName(key));
        if (i < n) ++i;  // the ";"

        const int slot = SlotOf(key);
        if (slot < 0)
            Unusable(afterPassword ? QStringLiteral("接続文字列の %1 番目の項目のキーは使用できません").arg(item)
                                   : QStringLiteral("接続文字列のキー「%1」は使用できません").arg(key));
        if (seen[slot]) Malformed(QStringLiteral("%1のキーが2回指定されています").arg(itemName(key)));
        seen[slot] = true;
        if (slot == 0) providerAfterPassword = afterPassword;
        if (slot == 2) afterPassword = true;
        (slot == 0 ? props.provider : slot == 1 ? props.dataSource : props.password) = value;
    }
    CheckProperties(props, providerAfterPassword);
    return props;
}

QString QuoteConnectionValue(const QString& value)
{
    const bool plain = !value.contains(u';') && !value.contains(u'"') && !value.contains(u'\'') &&
                       value.trimmed() == value;
    if (plain) return value;
    QString quoted = value;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

QString LocalPath(const QString& dataSource)
{
    QString path = dataSource;
    path.replace(u'\\', u'/');
    return path;
}

QString FilePath(const QString& dataSource)
{
    // A working directory that was deleted has no path: made absolute anyway,
    // "..\\TEST.mdb" would climb from the root to a file the relative open
    // never reaches. As it is, it names nothing, as the system sees it.
    const QString local = LocalPath(dataSource);
    if (QDir::isRelativePath(local) && QDir::currentPath().isEmpty()) return local;
    const QFileInfo file(QDir::current().absoluteFilePath(local));
    const QString folder = QDir(file.path()).canonicalPath();
    if (folder.isEmpty() || file.fileName().isEmpty() || file.fileName() == u".." || file.fileName() == u".")
        return file.filePath();
    return folder == u"/" ? u'/' + file.fileName() : folder + u'/' + file.fileName();
}
