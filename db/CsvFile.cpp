/*
 * Moves rows between a dataset and CSV files, and stores pasted rows by the same route as imported
 * ones. An export writes its header and rows to a temporary file beside the target while a worker
 * reads the table; Place then collects the result and renames the file over the target. A Source
 * holds a file's bytes, works out their encoding and can preview them against the columns. Import
 * and paste each supply rows of texts to a Batch, which converts them on the worker, and whose
 * Finish returns the new keys or throws the refusal with its line. Worker callbacks refer to the
 * job object, so a job drops its worker before anything else it owns.
 */
#include "db/CsvFile.h"

#include "db/Csv.h"
#include "db/FieldRules.h"
#include "db/Text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringConverter>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jetdb::data::csvfile {

namespace {

const QString kActionExport = QStringLiteral("CSV ファイルに書き出せません");
const QString kActionImport = QStringLiteral("CSV ファイルから読み込めません");
const QString kNothingStored = QStringLiteral("。どの行も保存されていません");

// Code page 932 as Windows has it (its own characters, ～ as U+FF5E), not
// plain Shift_JIS.
constexpr const char* kCodePage932 = "windows-31j";

QString LineText(int line) { return QStringLiteral("%1 行目: ").arg(line); }

// Turns an errno value into the exception the user sees. The code arrives by value, so the string
// work below cannot change it. A quota or file size limit is reported like a full disk.
[[noreturn]] void FileFailed(const QString& action, const QString& path, int error)
{
    const QString name = QDir::toNativeSeparators(path);
    const QString system = QString::fromLocal8Bit(std::strerror(error));
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        throw EDatabaseError(action, DbCause::DiskFull, QStringLiteral("ディスクの空きが足りません (%1)").arg(name), system, error);
    case EACCES:
    case EPERM:
    case EROFS:
        throw EDatabaseError(action, DbCause::ReadOnly, QStringLiteral("「%1」に書き込めません").arg(name), system, error);
    case ENOENT:
    case ENOTDIR: throw EDatabaseError(action, DbCause::NotFound, QStringLiteral("「%1」がありません").arg(name), system, error);
    default: throw EDatabaseError(action, DbCause::IoError, QStringLiteral("「%1」を読み書きできません").arg(name), system, error);
    }
}

// A value as text for the file: none for NULL; what another program stored
// in bytes that are not UTF-8, as the grid shows it.
std::optional<QString> TextOf(const QVariant& v)
{
    if (!v.isValid() || v.isNull()) return std::nullopt;
    if (const text::StoredText* stored = text::AsStoredText(v)) return stored->shown;
    // 17 significant digits bring any double back to the same value when read again; 0.1 is
    // therefore written as 0.10000000000000001.
    if (v.typeId() == QMetaType::Double) return QString::number(v.toDouble(), 'g', 17);
    return v.toString();
}

// Each dataset field's type and title, indexed by field.
struct Fields {
    std::vector<FieldType> types;
    std::vector<QString> titles;
    // Kept beside the titles because a header may use either, and because the engine's refusals
    // name the column, which Batch::Finish turns back into the title.
    std::vector<QString> names;
};

// Covers the whole dataset, not just the given columns, so that a field index can be used directly
// on all three vectors. A title starts as the field's own name and is replaced where a column
// gives a non-empty one.
Fields FieldsOf(TADOQuery& ds, const std::vector<Column>& columns)
{
    Fields f;
    for (int i = 0; i < ds.FieldCount(); ++i) {
        const TField& field = ds.Fields(i);
        f.types.push_back({field.DataType(), field.Size()});
        f.titles.push_back(field.FieldName());
        f.names.push_back(field.FieldName());
    }
    for (const Column& c : columns)
        if (c.field >= 0 && c.field < ds.FieldCount() && !c.title.isEmpty()) f.titles[static_cast<size_t>(c.field)] = c.title;
    return f;
}

}  // namespace

// --- Export ------------------------------------------------------------------

struct Export::Job {
    QString target;
    // Stays empty until the temporary file exists, so the destructor never unlinks a name this job
    // did not create.
    QString temp;
    int fd = -1;
    // Set once the rename has succeeded; until then the destructor removes the temporary file,
    // which leaves an old target untouched after a failure or a stop.
    bool placed = false;
    bool shiftJis = false;
    // Dataset field indexes in output order, parallel to titles: position i of a line is field
    // fields[i] under titles[i].
    std::vector<int> fields;
    QStringList titles;
    QByteArray pending;
    // Made in place: a moved ICU encoder stops telling its errors.
    std::optional<QStringEncoder> encoder;
    std::unique_ptr<seam::Table::RowsJob> worker;

    ~Job()
    {
        // The worker's callbacks write to pending and fd, so it has to go before the descriptor is
        // closed and the file removed.
        worker.reset();
        if (fd >= 0) ::close(fd);
        if (!placed && !temp.isEmpty()) ::unlink(QFile::encodeName(temp).constData());
    }

    void Flush()
    {
        const char* at = pending.constData();
        qsizetype left = pending.size();
        while (left > 0) {
            // write may take fewer bytes than offered, so the loop goes on from where it stopped.
            // A signal before any byte was written (EINTR) is simply tried again.
            const ssize_t n = ::write(fd, at, static_cast<size_t>(left));
            if (n < 0) {
                if (errno == EINTR) continue;
                FileFailed(kActionExport, target, errno);
            }
            at += n;
            left -= n;
        }
        pending.clear();
    }

    // The character of `text` code page 932 cannot hold.
    static QString Unencodable(const QString& text)
    {
        // Tries one character at a time, a surrogate pair counting as one: "a😀b" is tested at 0,
        // at 1 with two units, then at 3. The result is empty when each character encodes alone.
        for (qsizetype i = 0; i < text.size();) {
            const qsizetype n = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
            // A new encoder for each character starts without an earlier error. Encoding is lazy
            // in Qt, so the result must be converted to a QByteArray before hasError means
            // anything.
            QStringEncoder one(kCodePage932);
            (void)QByteArray(one.encode(QStringView(text).mid(i, n)));
            if (one.hasError()) return text.mid(i, n);
            i += n;
        }
        return {};
    }

    // Adds one line to pending; a null row stands for the header. The values 1, NULL and an empty
    // text become 1,,"" so that NULL and empty stay apart when the file is read back.
    void Line(const data::Row* row)
    {
        for (size_t i = 0; i < fields.size(); ++i) {
            // Written before the NULL test below, so a NULL still takes up its position and the
            // field count stays the same on each line.
            if (i > 0) pending += ',';
            const std::optional<QString> text =
                row ? TextOf((*row)[static_cast<size_t>(fields[i])]) : std::optional<QString>(titles[static_cast<qsizetype>(i)]);
            if (!text) continue;
            if (!shiftJis) {
                csv::AppendField(pending, text->toUtf8());
                continue;
            }
            const QByteArray bytes = encoder->encode(*text);
            if (encoder->hasError()) {
                const QString c = Unencodable(*text);
                // The first exported column's value identifies the row in the message; for the
                // header it is empty. The code point is padded to four hex digits, so é is shown
                // as U+00E9.
                const QString id = row ? TextOf((*row)[static_cast<size_t>(fields[0])]).value_or(QString()) : QString();
                throw EDatabaseError(
                    kActionExport, DbCause::InvalidValue,
                    QStringLiteral("「%1」が %2 の行の「%3」にある文字「%4」(U+%5) は Shift_JIS (コード ページ 932) にありません。"
                                   "ファイルの種類に「CSV UTF-8 (BOM 付き)」を選んで書き出してください")
                        .arg(titles[0], id, titles[static_cast<qsizetype>(i)], c,
                             QString::number(c.toUcs4().value(0), 16).toUpper().rightJustified(4, u'0')));
            }
            csv::AppendField(pending, bytes);
        }
        pending += "\r\n";
        // Checked after a whole line, so pending can exceed 1 MiB by up to one line. What remains
        // below that size is written by the final callback given to ReadRows.
        if (pending.size() >= (1 << 20)) Flush();
    }
};

// The checks run before the temporary file is made. If anything below throws, m_job is already
// built, and its destructor closes and removes whatever exists by then.
Export::Export(TADOQuery& ds, std::vector<Column> columns, const QString& target, Encoding encoding,
               std::function<void()> done)
    : m_job(std::make_unique<Job>())
{
    Job& job = *m_job;
    seam::Table& table = ds.Source();
    if (columns.empty()) throw EDatabaseError(kActionExport, DbCause::WrongState, QStringLiteral("書き出す列がありません"));
    // Made absolute now, so a later change of the working directory cannot make the rename go
    // elsewhere.
    job.target = QFileInfo(target).absoluteFilePath();
    job.shiftJis = encoding == Encoding::ShiftJis;
    if (job.shiftJis) job.encoder.emplace(kCodePage932);
    for (const Column& c : columns) {
        job.fields.push_back(c.field);
        job.titles << c.title;
    }
    const QFileInfo info(job.target);
    if (info.isDir())
        throw EDatabaseError(kActionExport, DbCause::NotAFile,
                             QStringLiteral("「%1」はフォルダーです").arg(QDir::toNativeSeparators(job.target)));
    const QByteArray path = QFile::encodeName(job.target);
    struct stat existing {};
    const bool exists = ::stat(path.constData(), &existing) == 0;
    // By the permission bits, as the engine judges its file: root too is
    // kept from replacing a file its owner made read-only.
    if (exists && (existing.st_mode & 0222) == 0) FileFailed(kActionExport, job.target, EACCES);
    struct stat folder {};
    if (::stat(QFile::encodeName(info.absolutePath()).constData(), &folder) != 0)
        FileFailed(kActionExport, info.absolutePath(), errno);
    // Creating the temporary file and renaming it both change the folder, so its write bits count
    // too: 0555 & 0222 is 0 and is refused, 0755 & 0222 is 0200 and passes.
    if ((folder.st_mode & 0222) == 0) FileFailed(kActionExport, info.absolutePath(), EACCES);

    // Beside the target, so the rename stays on its file system.
    QByteArray pattern = QFile::encodeName(info.absoluteDir().filePath(u'.' + info.fileName() + QStringLiteral(".XXXXXX")));
    // mkstemp writes the name it chose into pattern, so temp is taken from there only after
    // success. For /d/a.csv the pattern is /d/.a.csv.XXXXXX.
    job.fd = ::mkstemp(pattern.data());
    if (job.fd < 0) FileFailed(kActionExport, job.target, errno);
    job.temp = QFile::decodeName(pattern);
    // mkstemp creates the file with mode 0600, which the rename would carry over to the target. A
    // replaced file's permissions are kept instead, and a new one gets what an ordinary create
    // would give.
    mode_t mode = exists ? existing.st_mode & 07777 : 0;
    if (!exists) {
        // The mask can be read only by setting it, so it is put back at once. With a mask of 0022
        // a new file gets 0666 & ~0022 = 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(job.fd, mode);

    // The UTF-8 mark has to come before the header; Source recognises the encoding by it. Both go
    // into pending before the worker starts, since Line shares pending and the encoder with it.
    if (!job.shiftJis) job.pending = "\xEF\xBB\xBF";
    job.Line(nullptr);
    // The callbacks keep a reference to the job, which lives on the heap behind m_job and so stays
    // at one address after this constructor returns.
    job.worker = table.ReadRows([&job](const data::Row& row) { job.Line(&row); },
                                [&job] {
                                    job.Flush();
                                    // Synced before Place renames, so that after a crash the
                                    // target's name does not stand for data that never reached the
                                    // disk.
                                    if (::fsync(job.fd) != 0) FileFailed(kActionExport, job.target, errno);
                                },
                                std::move(done));
}

Export::~Export() = default;

qint64 Export::Rows() const { return m_job->worker ? m_job->worker->Progress() : 0; }

qint64 Export::Place()
{
    Job& job = *m_job;
    auto result = job.worker->Take();
    // A failure or a stop leaves before the rename, so the target still holds what it held before
    // the export.
    if (result.error) std::rethrow_exception(result.error);
    if (result.stopped) throw EDatabaseError(kActionExport, DbCause::WrongState, QStringLiteral("中止されました"));
    // fd becomes -1 before the result is looked at, so the destructor cannot close the same number
    // twice. The result matters because close may be the first to report a failed write.
    if (::close(std::exchange(job.fd, -1)) != 0) FileFailed(kActionExport, job.target, errno);
    // rename replaces the target in one step: another program opening it finds the whole old file
    // or the whole new one.
    if (::rename(QFile::encodeName(job.temp).constData(), QFile::encodeName(job.target).constData()) != 0)
        FileFailed(kActionExport, job.target, errno);
    job.placed = true;
    // The new name itself survives a crash once the folder is synced.
    const int dir = ::open(QFile::encodeName(QFileInfo(job.target).absolutePath()).constData(), O_RDONLY | O_DIRECTORY);
    // The file is already in place here, so a folder that cannot be opened or synced does not turn
    // the export into a failure.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return result.rows;
}

// --- Storing many rows ---------------------------------------------------------

namespace {

// Texts of one row, by the position the file or the clipboard gives them.
using Texts = std::vector<std::optional<QString>>;
// The next row and the line it begins on; false after the last. Runs on the worker.
using NextTexts = std::function<bool(int& line, Texts& texts)>;

// One batch on its way to the engine: the rows as the fields convert them.
// A refusal of what the line holds, rather than of the file (a disk, a
// lock), which no line is to blame for.
bool OfTheLine(DbCause cause)
{
    switch (cause) {
    case DbCause::InvalidValue:
    case DbCause::Required:
    case DbCause::Duplicate:
    case DbCause::RuleRefused:
    case DbCause::NotStored:
        return true;
    default:
        return false;
    }
}

// Shared by Import and Paste. The worker adds to lines and sent together, so a row number the
// engine reports is an index into both; Finish uses them after taking the worker's result.
struct Batch {
    TADOQuery* ds = nullptr;
    QString action;
    Fields fields;
    std::vector<int> targets;  // the field of each position
    std::vector<int> lines;    // where each row sent began
    std::vector<Row> sent;     // as sent, to be taken back as one step
    std::unique_ptr<seam::Table::RowsJob> worker;

    void Start(NextTexts next, std::function<void()> done)
    {
        seam::Table& table = ds->Source();
        // The row handed over has one value for each dataset field, not one for each position of
        // the file.
        const size_t width = fields.types.size();
        std::vector<bool> required;
        for (const seam::Column& c : table.Layout().columns) required.push_back(c.notNull);
        worker = table.InsertRows(
            [this, next = std::move(next), width, required, texts = Texts()](data::Row& row) mutable {
                int line = 0;
                // Must come before targets is used: an import replaces targets inside this call
                // when it reads its first record.
                if (!next(line, texts)) return false;
                // Fields no position stands for stay invalid, which means NULL, and are caught by
                // the required test below if they may not be.
                row.assign(width, QVariant());
                // Stops at the shorter of the two. With three targets and two pasted texts the
                // third field stays NULL; texts beyond the last target are dropped.
                for (size_t i = 0; i < texts.size() && i < targets.size(); ++i) {
                    const size_t f = static_cast<size_t>(targets[i]);
                    try {
                        const QVariant text = texts[i] ? QVariant(*texts[i]) : QVariant();
                        row[f] = ConvertGiven(fields.types[f], fields.titles[f], text);
                    } catch (const EDatabaseError& e) {
                        throw EDatabaseError(action, e.Cause(), LineText(line) + e.Reason() + kNothingStored);
                    }
                }
                // Told here by its title, which no engine knows.
                for (size_t f = 0; f < row.size() && f < required.size(); ++f)
                    if (required[f] && !row[f].isValid())
                        throw EDatabaseError(action, DbCause::Required,
                                             LineText(line) + QStringLiteral("%1には値が必要です").arg(FieldText(fields.titles[f])) +
                                                 kNothingStored);
                // Recorded only once the row has passed its conversions and the required test, so
                // refused rows never shift the numbering.
                lines.push_back(line);
                sent.push_back(row);
                return true;
            },
            std::move(done));
    }

    // The rows stored, by key; throws the refusal as one message.
    std::vector<qint64> Finish()
    {
        auto result = worker->Take();
        if (result.stopped) throw EDatabaseError(action, DbCause::WrongState, QStringLiteral("中止されました") + kNothingStored);
        if (result.error) {
            // Only ERowRefused is reworded here; any other exception passes through with the
            // message it already has.
            try {
                std::rethrow_exception(result.error);
            } catch (const ERowRefused& e) {
                const QString why = e.Reason().isEmpty() ? e.Message() : e.Reason();
                // The line is named only when the row number falls inside lines and the cause lies
                // in the row's values. A full disk met at row 40 is reported without a line.
                const bool ofLine = e.Row() >= 0 && static_cast<size_t>(e.Row()) < lines.size() && OfTheLine(e.Cause());
                // The engine names a field by its column.
                EDatabaseError::Titles titles;
                for (size_t f = 0; f < fields.names.size(); ++f) titles.emplace_back(fields.names[f], fields.titles[f]);
                throw EDatabaseError(action, e.Cause(), (ofLine ? LineText(lines[static_cast<size_t>(e.Row())]) : QString()) + why +
                                                            kNothingStored,
                                     e.EngineText(), e.Code())
                    .NamingFields(titles);
            }
        }
        // The keys are passed on before they are moved out to the caller, and sent is given away,
        // so Finish works once for each batch.
        ds->StoredRows(result.keys, std::move(sent));
        return std::move(result.keys);
    }
};

// Preconditions for storing a batch, checked before a job is built: a dataset that can be
// modified, no row being edited and no open transaction. A dataset without a connection skips the
// last test.
void CheckTakesRows(TADOQuery& ds, const QString& action)
{
    if (!ds.CanModify())
        throw EDatabaseError(action, DbCause::ReadOnly, QStringLiteral("この表には行を追加できません"));
    if (ds.State() != dsBrowse)
        throw EDatabaseError(action, DbCause::WrongState, QStringLiteral("入力中の行があります"));
    if (ds.Connection() && ds.Connection()->InTransaction())
        throw EDatabaseError(action, DbCause::WrongState, QStringLiteral("トランザクションが既に開始されています"));
}

// Fields of a record decoded in one encoding, with the line for a message.
class Decoder {
public:
    // Stateless decoding makes a character cut off at the end of a field an error instead of
    // carrying it into the next field. UTF-16 takes the UTF-8 branch because Source::Bytes has
    // already converted it.
    explicit Decoder(Encoding encoding)
        : m_decoder(encoding == Encoding::ShiftJis ? QStringDecoder(kCodePage932, QStringConverter::Flag::Stateless)
                                                   : QStringDecoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless)),
          m_name(encoding == Encoding::ShiftJis ? QStringLiteral("Shift_JIS") : QStringLiteral("UTF-8"))
    {
    }
    // Throws EDatabaseError naming the line and the column when the bytes
    // are not text in the encoding.
    Texts Decode(const csv::Record& record, const QStringList& titles)
    {
        Texts texts;
        texts.reserve(record.fields.size());
        for (size_t i = 0; i < record.fields.size(); ++i) {
            const csv::Field& f = record.fields[i];
            // A NULL still adds an entry, so positions keep matching the mapping's targets.
            if (!f) {
                texts.emplace_back();
                continue;
            }
            QString s = m_decoder.decode(*f);
            if (m_decoder.hasError()) {
                // Clears the error, which would otherwise still be reported for fields decoded
                // later.
                m_decoder.resetState();
                // The field is named by its title, or by its position from 1 when there is none,
                // as for the first record, which is decoded before the titles are known.
                throw EDatabaseError(kActionImport, DbCause::InvalidValue,
                                     LineText(record.line) +
                                         QStringLiteral("「%1」のバイト列は %2 の文字ではありません。ファイルの文字コードを選び直してください")
                                             .arg(i < static_cast<size_t>(titles.size()) ? titles[static_cast<qsizetype>(i)]
                                                                                        : QString::number(i + 1),
                                                  m_name) +
                                         kNothingStored);
            }
            texts.emplace_back(std::move(s));
        }
        return texts;
    }

private:
    QStringDecoder m_decoder;
    QString m_name;
};

// Which field each position of the file stands for: by the header's names
// when the first record names the fields, else the grid's columns in order.
struct Mapping {
    bool header = false;
    std::vector<int> targets;
    QStringList titles;
};

// The first record is a header only if each of its fields names a different column, by title or
// field name, ignoring case and outer spaces. With columns ID and Name, "name,id" maps the two in
// reverse, while "ID,Foo" is taken as data in grid order. A header may name fewer columns than the
// grid has.
Mapping MapColumns(const Texts& first, const std::vector<Column>& columns, const Fields& fields)
{
    Mapping m;
    std::vector<int> named;
    for (const std::optional<QString>& t : first) {
        int found = -1;
        const QString name = t.value_or(QString()).trimmed();
        // The search does not stop at a match, so when two columns fit the same name the later one
        // counts.
        for (const Column& c : columns) {
            const size_t f = static_cast<size_t>(c.field);
            if (name.compare(c.title, Qt::CaseInsensitive) == 0 || name.compare(fields.names[f], Qt::CaseInsensitive) == 0)
                found = c.field;
        }
        // One unknown or repeated name empties the list, and an empty list is what marks the
        // record as data below.
        if (found < 0 || std::find(named.begin(), named.end(), found) != named.end()) {
            named.clear();
            break;
        }
        named.push_back(found);
    }
    m.header = !named.empty();
    if (m.header) {
        m.targets = named;
    } else {
        for (const Column& c : columns) m.targets.push_back(c.field);
    }
    for (int f : m.targets) m.titles << fields.titles[static_cast<size_t>(f)];
    return m;
}

// The next record; a quote out of place refused as the import's.
bool Read(csv::Reader& reader, csv::Record& record)
{
    try {
        return reader.Next(record);
    } catch (const EDatabaseError& e) {
        throw EDatabaseError(kActionImport, e.Cause(), e.Reason() + kNothingStored);
    }
}

// Callers run this before using a record, because Preview indexes targets by the record's
// positions without a bound of its own. After a header naming two columns, a record of three
// fields is refused.
void CheckWidth(const csv::Record& record, const Mapping& m)
{
    if (record.fields.size() == m.targets.size()) return;
    throw EDatabaseError(kActionImport, DbCause::InvalidValue,
                         LineText(record.line) + QStringLiteral("フィールドが %1 個あります。%2 の %3 個のはずです")
                                                     .arg(record.fields.size())
                                                     .arg(m.titles.join(u'、'))
                                                     .arg(m.targets.size()) +
                             kNothingStored);
}

}  // namespace

// --- Source ------------------------------------------------------------------

Source::Source(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // QFile gives no errno here, so a missing path is told apart by asking whether it exists.
        const int error = file.error() == QFileDevice::OpenError && !QFileInfo::exists(path) ? ENOENT : EACCES;
        FileFailed(kActionImport, path, error);
    }
    m_bytes = file.readAll();
    // readAll returns whatever it got before a failure, so the error has to be asked for
    // separately or a cut-off file would pass as whole.
    if (file.error() != QFileDevice::NoError) FileFailed(kActionImport, path, EIO);
    if (m_bytes.startsWith("\xEF\xBB\xBF")) {
        m_detected = Encoding::Utf8;
    } else if (m_bytes.startsWith("\xFF\xFE") || m_bytes.startsWith("\xFE\xFF")) {
        m_detected = Encoding::Utf16;
    } else {
        // Without a mark, the whole file is tried as UTF-8, and pure ASCII passes. あ in code page
        // 932 is 82 A0, which cannot begin a UTF-8 character, so such a file is taken as
        // Shift_JIS. The conversion to QString is what makes the lazy decoder run.
        QStringDecoder utf8(QStringConverter::Utf8);
        (void)QString(utf8.decode(m_bytes));
        m_detected = utf8.hasError() ? Encoding::ShiftJis : Encoding::Utf8;
    }
}

QByteArray Source::Bytes(Encoding encoding) const
{
    switch (encoding) {
    // Left in, the mark would become part of the first field and keep a header's first name from
    // matching.
    case Encoding::Utf8: return m_bytes.startsWith("\xEF\xBB\xBF") ? m_bytes.mid(3) : m_bytes;
    case Encoding::Utf16: {
        // Its mark tells the byte order; without one, little-endian, as Windows writes it.
        QStringDecoder utf16(m_bytes.startsWith("\xFE\xFF") ? QStringConverter::Utf16BE : QStringConverter::Utf16LE);
        const QString text = utf16.decode(m_bytes);
        // The CSV parser compares single bytes, and a UTF-16 comma is two of them (2C 00 in
        // little-endian), so the text goes to it as UTF-8.
        return text.toUtf8();
    }
    case Encoding::ShiftJis: return m_bytes;
    }
    return m_bytes;
}

// Runs the same mapping, width check and conversion as an import but stores nothing. An
// EDatabaseError raised while reading ends up in problem, beside the rows gathered so far, instead
// of being thrown.
Source::Look Source::Preview(Encoding encoding, const std::vector<Column>& columns, const TADOQuery& ds, int firstRows) const
{
    Look look;
    const Fields fields = FieldsOf(const_cast<TADOQuery&>(ds), columns);
    csv::Reader reader(Bytes(encoding));
    Decoder decoder(encoding);
    csv::Record record;
    Mapping mapping;
    bool first = true;
    try {
        while (Read(reader, record)) {
            if (first) {
                first = false;
                mapping = MapColumns(decoder.Decode(record, {}), columns, fields);
                look.header = mapping.header;
                look.titles = mapping.titles;
                if (mapping.header) continue;
            }
            ++look.rows;
            // Later records are counted but neither decoded nor converted. With firstRows 10 and a
            // header above 500 records, rows is 500 and first holds 10; a bad value in record 300
            // shows up at the import.
            if (static_cast<int>(look.first.size()) >= firstRows || !look.problem.isEmpty()) continue;
            CheckWidth(record, mapping);
            const Texts texts = decoder.Decode(record, mapping.titles);
            QStringList shown;
            for (size_t i = 0; i < texts.size(); ++i) {
                const size_t f = static_cast<size_t>(mapping.targets[i]);
                try {
                    const QVariant v = texts[i] ? ConvertGiven(fields.types[f], fields.titles[f], QVariant(*texts[i])) : QVariant();
                    shown << (v.isValid() ? v.toString() : QStringLiteral("(NULL)"));
                } catch (const EDatabaseError& e) {
                    throw EDatabaseError(kActionImport, e.Cause(), LineText(record.line) + e.Reason() + kNothingStored);
                }
            }
            look.first.push_back(shown);
        }
    } catch (const EDatabaseError& e) {
        // Counting ends at the fault, so rows then covers just part of the file. If the fault came
        // before the mapping, the grid's titles stand in.
        look.problem = e.Message();
        if (look.titles.isEmpty())
            for (const Column& c : columns) look.titles << c.title;
    }
    return look;
}

// --- Import ------------------------------------------------------------------

struct Import::Job {
    Batch batch;
    csv::Reader reader;
    Decoder decoder;
    Mapping mapping;
    bool first = true;
    std::vector<Column> columns;

    // The reader gets its own QByteArray, so the Source need not outlive the import. It is strict,
    // so a quote out of place is refused.
    Job(const Source& source, Encoding encoding) : reader(source.Bytes(encoding)), decoder(encoding) {}
    ~Job() { batch.worker.reset(); }  // the worker reads the members above

    // Runs on the worker. The mapping is made from the first record; a header is then passed over,
    // while a first record of data goes on to be stored.
    bool Next(int& line, Texts& texts)
    {
        csv::Record record;
        while (Read(reader, record)) {
            if (first) {
                first = false;
                mapping = MapColumns(decoder.Decode(record, {}), columns, batch.fields);
                // Start's row callback reads targets right after this returns, so the new order
                // already holds for the first row stored.
                batch.targets = mapping.targets;
                if (mapping.header) continue;
            }
            CheckWidth(record, mapping);
            texts = decoder.Decode(record, mapping.titles);
            line = record.line;
            return true;
        }
        return false;
    }
};

Import::Import(TADOQuery& ds, std::vector<Column> columns, const Source& source, Encoding encoding,
               std::function<void()> done)
{
    CheckTakesRows(ds, kActionImport);
    m_job = std::make_unique<Job>(source, encoding);
    Job& job = *m_job;
    job.columns = std::move(columns);
    job.batch.ds = &ds;
    job.batch.action = kActionImport;
    job.batch.fields = FieldsOf(ds, job.columns);
    for (const Column& c : job.columns) job.batch.targets.push_back(c.field);
    // Comes last: from here the worker uses the job, and Next needs columns and batch.fields to be
    // set.
    job.batch.Start([&job](int& line, Texts& texts) { return job.Next(line, texts); }, std::move(done));
}

Import::~Import() = default;
qint64 Import::Rows() const { return m_job->batch.worker->Progress(); }

qint64 Import::Finish()
{
    const std::vector<qint64> keys = m_job->batch.Finish();
    TADOQuery& ds = *m_job->batch.ds;
    // The stored rows have to be loaded before the first of them can be looked up by its key. The
    // cursor stays put if the key is not found.
    ds.Refresh();
    if (!keys.empty()) {
        const int at = ds.RowOfKey(keys.front());
        if (at >= 0) ds.MoveToRow(at);
    }
    return static_cast<qint64>(keys.size());
}

// --- Paste -------------------------------------------------------------------

struct Paste::Job {
    Batch batch;
    std::vector<QStringList> rows;
    std::vector<int> lines;
    size_t next = 0;
    ~Job() { batch.worker.reset(); }  // the worker reads the members above
};

Paste::Paste(TADOQuery& ds, std::vector<Column> columns, std::vector<QStringList> rows, std::vector<int> lines,
             std::function<void()> done)
{
    const QString action = QStringLiteral("貼り付けた行を保存できません");
    CheckTakesRows(ds, action);
    m_job = std::make_unique<Job>();
    Job& job = *m_job;
    job.rows = std::move(rows);
    job.lines = std::move(lines);
    job.batch.ds = &ds;
    job.batch.action = action;
    job.batch.fields = FieldsOf(ds, columns);
    for (const Column& c : columns) job.batch.targets.push_back(c.field);
    job.batch.Start(
        [&job](int& line, Texts& texts) {
            if (job.next >= job.rows.size()) return false;
            line = job.next < job.lines.size() ? job.lines[job.next] : static_cast<int>(job.next) + 1;
            texts.clear();
            for (const QString& t : job.rows[job.next]) {
                // A null QString means NULL, while one that is merely empty is stored as an empty
                // text.
                if (t.isNull()) texts.emplace_back();
                else texts.emplace_back(t);
            }
            ++job.next;
            return true;
        },
        std::move(done));
}

Paste::~Paste() = default;
qint64 Paste::Rows() const { return m_job->batch.worker->Progress(); }

// Unlike an import it does not refresh the dataset itself; the keys go to ShowStored together with
// the position the caller gives.
qint64 Paste::Finish(int at)
{
    const std::vector<qint64> keys = m_job->batch.Finish();
    m_job->batch.ds->ShowStored(at, keys);
    return static_cast<qint64>(keys.size());
}

}  // namespace jetdb::data::csvfile
