// The grid's CSV export and import on the real window: files the sqlcipher
// tool's table is written to and read back from, files Python's csv module
// wrote, bad lines, targets that cannot be written, cancel.
#include "db/Worker.h"
#include "support/MessageBoxes.h"
#include "support/PgServer.h"
#include "support/ProgramFolder.h"
#include "support/db_files.h"
#include "app/Unit1.h"
#include "ui/GridCsv.h"
#include "ui/RowsProgress.h"
#include "ui/TDBGrid.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <csignal>
#include <functional>
#include <memory>
#include <sys/resource.h>

namespace {

using jetdb::data::HoldWorkers;
using jetdb::data::Work;

const QString kPassword = QStringLiteral("Csv-pass");
const QString kPersonTable = QStringLiteral(
    "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
    "CREATE INDEX IDX_SHIMEI ON PERSON (SHIMEI);\n");

QString KeyLine() { return QStringLiteral("PRAGMA key='%1';\n").arg(kPassword); }

// `rows` rows holding what CSV must quote, NULLs and empty texts apart,
// full-width text and, with `emoji`, a character beyond code page 932.
QString ManyRows(int rows, bool emoji)
{
    return QStringLiteral(
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
               "INSERT INTO PERSON SELECT i, "
               "CASE i % 6 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN '山田 \"太郎\", ' || i "
               "WHEN 3 THEN 'タブ' || char(9) || '改行' || char(13, 10) || 'LF' || char(10) || i "
               "WHEN 4 THEN ' 前後に空白 ' ELSE '全角ＡＢＣ～①髙' || i END, "
               "CASE i % 5 WHEN 0 THEN '' WHEN 1 THEN NULL WHEN 2 THEN '東京都,港区 ''芝'' ' || i "
               "WHEN 3 THEN %2 ELSE '\"\"' END FROM n;\n")
        .arg(rows)
        .arg(emoji ? QStringLiteral("'絵文字😀' || i") : QStringLiteral("'大阪' || i"));
}

void Tool(const QString& db, const QString& script)
{
    const CliResult r = RunSqlcipher(db, ToolKeyLine(db, kPassword) + script);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
}

// Every row as the tool reads it, NULL and '' told apart.
QString ToolRows(const QString& db)
{
    const CliResult r = RunSqlcipher(db, KeyLine() + QStringLiteral("SELECT ID, quote(SHIMEI), quote(ADDRESS) FROM PERSON ORDER BY ID;\n"));
    // After the key's own "ok".
    return r.exitCode == 0 && r.err.isEmpty() ? r.out.mid(r.out.indexOf(u'\n') + 1) : QStringLiteral("error: ") + r.err;
}

// Runs a Python script with `args`; its standard output.
QByteArray Python(const QString& script, const QStringList& args = {})
{
    QProcess p;
    p.start(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), script} + args);
    if (!p.waitForStarted() || !p.waitForFinished(60000)) throw std::runtime_error("python3 did not run");
    if (p.exitCode() != 0) throw std::runtime_error(p.readAllStandardError().toStdString());
    return p.readAllStandardOutput();
}

// Runs `answer` on the top-level widget named `name` once it shows.
class WhenShown : public QObject {
public:
    WhenShown(const char* name, std::function<void(QWidget&)> answer) : m_name(QString::fromLatin1(name)), m_answer(std::move(answer))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (!w->isVisible() || w->objectName() != m_name) continue;
                m_timer.stop();
                shown = true;
                m_answer(*w);
                return;
            }
        });
        m_timer.start(5);
    }
    bool shown = false;

private:
    QString m_name;
    std::function<void(QWidget&)> m_answer;
    QTimer m_timer;
};

std::function<void(QWidget&)> SaveAs(const QString& path, const QString& filter)
{
    return [path, filter](QWidget& w) {
        auto& d = static_cast<QFileDialog&>(w);
        d.selectNameFilter(filter);
        // Whether to replace a file there is the dialog's own question, not the export's.
        d.setOption(QFileDialog::DontConfirmOverwrite);
        d.selectFile(path);
        static_cast<QDialog&>(d).accept();
    };
}

std::function<void(QWidget&)> Open(const QString& path)
{
    return [path](QWidget& w) {
        auto& d = static_cast<QFileDialog&>(w);
        d.selectFile(path);
        static_cast<QDialog&>(d).accept();
    };
}

// The preview taken with Enter, after `look` saw it.
std::function<void(QWidget&)> TakePreview(std::function<void(QWidget&)> look = {})
{
    return [look](QWidget& w) {
        if (look) look(w);
        QTest::keyClick(&w, Qt::Key_Return);
    };
}

// Files in `folder` other than `keep`: a temporary file left behind shows here.
QStringList Others(const QString& folder, const QStringList& keep)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& k : keep) names.removeAll(k);
    return names;
}

// How a value reaches the table.
enum class Way {
    Typed,     // into a cell of a new row, which is then left
    Pasted,    // rows pasted on a new row
    Imported,  // the lines of a file after its header
};

class Csv : public ::testing::Test {
protected:
    void OpenWindow(const QString& rows)
    {
        folder.SetPassword(kPassword);
        ASSERT_NO_FATAL_FAILURE(Tool(folder.Db(), kPersonTable + rows));
        ASSERT_NO_FATAL_FAILURE(ShowAndPress());
    }
    // The window shown and active, the table open after a press.
    void ShowAndPress()
    {
        ASSERT_NO_FATAL_FAILURE(folder.ShowActiveAndPress(form));
        ASSERT_TRUE(form->ADOQuery1->Active()) << boxes.TakeTexts().join(u'\n').toStdString();
        boxes.Clear();
    }
    void TearDown() override
    {
        HoldWorkers(Work::ReadRows, false);
        HoldWorkers(Work::WriteRows, false);
        form.reset();
    }

    GridCsv* Command() const { return form->DBGrid1->findChild<GridCsv*>(); }
    QAction* Entry(const char* name) const { return form->DBGrid1->findChild<QAction*>(QLatin1String(name)); }
    QProgressDialog* Progress() const { return form->findChild<QProgressDialog*>(QLatin1String(RowsProgress::kProgressName)); }

    // Runs a command to its end; whether it did its work.
    bool Run(const char* action, std::vector<std::unique_ptr<WhenShown>> answers)
    {
        QSignalSpy finished(Command(), &GridCsv::Finished);
        Entry(action)->trigger();
        if (finished.isEmpty() && Command()->Running()) finished.wait(120000);
        for (const auto& a : answers)
            if (!a->shown) return false;
        return finished.count() == 1 && finished.at(0).at(0).toBool();
    }
    bool Export(const QString& target, const QString& filter)
    {
        std::vector<std::unique_ptr<WhenShown>> answers;
        answers.push_back(std::make_unique<WhenShown>(GridCsv::kExportDialogName, SaveAs(target, filter)));
        return Run("actCsvExport", std::move(answers));
    }
    bool Import(const QString& file, std::function<void(QWidget&)> look = {})
    {
        std::vector<std::unique_ptr<WhenShown>> answers;
        answers.push_back(std::make_unique<WhenShown>(GridCsv::kImportDialogName, Open(file)));
        answers.push_back(std::make_unique<WhenShown>(GridCsv::kPreviewName, TakePreview(std::move(look))));
        return Run("actCsvImport", std::move(answers));
    }

    QString Target() const { return folder.dir.Path(QStringLiteral("TEST.csv")); }

    // The grid on a new row below the last, nothing typed into it yet.
    void NewRow()
    {
        form->DBGrid1->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        ASSERT_EQ(form->ADOQuery1->State(), dsInsert);
    }
    // `text` put in as `way` does. Typed: ID 5 by keys, then `text` pasted
    // into the cell of `column` (the one-line editor takes it as typing),
    // then the row left. Pasted: `text` is the rows; Imported: the lines.
    void PutIn(Way way, const QString& text, int column)
    {
        if (way == Way::Imported) {
            const QString file = folder.dir.Path(QStringLiteral("in.csv"));
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QStringLiteral("ID,氏名,住所\r\n").toUtf8() + text.toUtf8());
            f.close();
            EXPECT_FALSE(Import(file));
            return;
        }
        ASSERT_NO_FATAL_FAILURE(NewRow());
        QGuiApplication::clipboard()->setText(text);
        ASSERT_EQ(QGuiApplication::clipboard()->text(), text);
        if (way == Way::Pasted) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
            return;
        }
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("5"));
        for (int i = 0; i < column; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* editor = form->DBGrid1->Editor();
        if (QApplication::focusWidget() != editor) QTest::keyClick(QApplication::focusWidget(), Qt::Key_F2);
        editor = form->DBGrid1->Editor();
        ASSERT_TRUE(editor && QApplication::focusWidget() == editor);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
        ASSERT_EQ(form->DBGrid1->Editor()->text(), text);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    }

    ProgramFolder folder;
    BoxAnswerer boxes;
    std::unique_ptr<TForm1> form;
};

// What each file type writes, and that the tool's table comes back cell
// for cell from it; Python's csv module reads the same rows.
struct RoundTripCase {
    const char* name;
    const QString& filter;
    QByteArray start;      // the file's first bytes: mark and header
    const char* python;    // Python's name of the encoding
    bool emoji;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

const RoundTripCase kRoundTrips[] = {
    {"Utf8WithItsMark", GridCsv::kUtf8Filter, QByteArray("\xEF\xBB\xBF") + QStringLiteral("ID,氏名,住所\r\n").toUtf8(), "utf-8-sig", true},
    {"ShiftJis", GridCsv::kShiftJisFilter, QByteArray("ID,\x8E\x81\x96\xBC,\x8F\x5A\x8F\x8A\r\n"), "cp932", false},
};

class CsvRoundTrip : public Csv, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(CsvRoundTrip, TenThousandRowsComeBackCellForCell)
{
    const RoundTripCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenWindow(ManyRows(10000, c.emoji)));
    const QString before = ToolRows(folder.Db());
    ASSERT_TRUE(Export(Target(), c.filter)) << boxes.TakeTexts().join(u'\n').toStdString();
    EXPECT_EQ(boxes.TakeTexts(), QStringList{QStringLiteral("10000 行を「%1」に書き出しました。").arg(QDir::toNativeSeparators(Target()))});
    const QByteArray bytes = TestDir::ReadAll(Target());
    EXPECT_TRUE(bytes.startsWith(c.start)) << bytes.left(40).toHex().toStdString();
    EXPECT_FALSE(bytes.contains("\r\r")) << "CRLF line ends, the breaks inside fields as stored";
    EXPECT_EQ(Others(folder.dir.Path(), {QStringLiteral("TEST.mdb"), QStringLiteral("TEST.csv")}), QStringList{});

    // Another program reads every row, each with its three fields.
    const QByteArray read = Python(QStringLiteral("import csv, json, sys\n"
                                                  "with open(sys.argv[1], newline='', encoding=sys.argv[2]) as f:\n"
                                                  "    rows = list(csv.reader(f))\n"
                                                  "print(json.dumps([len(rows), rows[0], rows[3], sorted(set(len(r) for r in rows))]))\n"),
                                   {Target(), QString::fromLatin1(c.python)});
    const QJsonArray seen = QJsonDocument::fromJson(read).array();
    EXPECT_EQ(seen[0].toInt(), 10001);
    EXPECT_EQ(seen[1].toArray(), QJsonArray({QStringLiteral("ID"), QStringLiteral("氏名"), QStringLiteral("住所")}));
    EXPECT_EQ(seen[2].toArray(), QJsonArray({QStringLiteral("3"), QStringLiteral("タブ\t改行\r\nLF\n3"),
                                             c.emoji ? QStringLiteral("絵文字😀3") : QStringLiteral("大阪3")}));
    EXPECT_EQ(seen[3].toArray(), QJsonArray({3}));

    ASSERT_NO_FATAL_FAILURE(Tool(folder.Db(), QStringLiteral("DELETE FROM PERSON;\n")));
    ASSERT_TRUE(Import(Target())) << boxes.TakeTexts().join(u'\n').toStdString();
    EXPECT_EQ(boxes.TakeTexts(), QStringList{});
    EXPECT_EQ(ToolRows(folder.Db()), before);
    EXPECT_EQ(form->ADOQuery1->RecordCount(), 10000);
    EXPECT_EQ(form->ADOQuery1->FieldByName(QStringLiteral("ID")).AsString(), QStringLiteral("1"));
}

INSTANTIATE_TEST_SUITE_P(Window, CsvRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& row) { return std::string(row.param.name); });

// Files written by Python's csv module: the encoding found, the header
// found and taken by name, the rows stored, the first of them current.
struct ForeignCase {
    const char* name;
    const char* encoding;    // Python's
    const char* lineEnd;
    const char* quoting;     // QUOTE_ALL writes '' as "", QUOTE_MINIMAL as nothing
    const char* header;      // Python list, or None
    const char* rows;        // Python list of lists
    const char* detected;    // as the preview's box says it
    int counted;             // rows, as the preview counts them
    QString stored;          // as ToolRows reads PERSON afterwards
};

void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

const QString kExisting = QStringLiteral("1|'既存'|'東京'\n");

const ForeignCase kForeign[] = {
    {"Utf8WithoutMarkCrLf", "utf-8", "\\r\\n", "QUOTE_MINIMAL", "['ID', '氏名', '住所']",
     "[[10, '田中, 一郎', '港区 \"芝\"'], [11, '', None]]", "UTF-8", 2, kExisting + "10|'田中, 一郎'|'港区 \"芝\"'\n11|NULL|NULL\n"},
    {"Utf8WithMarkLfColumnsByName", "utf-8-sig", "\\n", "QUOTE_ALL", "['address', 'id', 'shimei']",
     "[['札幌\\n北区', 20, 'タブ\\tあり'], ['', 21, '😀']]", "UTF-8", 2, kExisting + "20|'タブ\tあり'|'札幌\n北区'\n21|'😀'|''\n"},
    {"Cp932WithoutHeader", "cp932", "\\r\\n", "QUOTE_MINIMAL", "None", "[[30, '髙橋①', '～東京'], [31, 'ﾊﾝｶｸ', '']]",
     "Shift_JIS (コード ページ 932)", 2, kExisting + "30|'髙橋①'|'～東京'\n31|'ﾊﾝｶｸ'|NULL\n"},
    {"Utf16WithMark", "utf-16", "\\r\\n", "QUOTE_MINIMAL", "['Id', 'Shimei', 'Address']", "[[40, 'ＵＴＦ１６', '大阪']]", "UTF-16", 1,
     kExisting + "40|'ＵＴＦ１６'|'大阪'\n"},
};

class ForeignFile : public Csv, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignFile, IsStoredAsItsProgramMeantIt)
{
    const ForeignCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenWindow(QStringLiteral("INSERT INTO PERSON VALUES (1, '既存', '東京');\n")));
    const QString file = folder.dir.Path(QStringLiteral("in.csv"));
    Python(QStringLiteral("import csv, sys\n"
                          "header, rows = %1, %2\n"
                          "with open(sys.argv[1], 'w', newline='', encoding='%3') as f:\n"
                          "    w = csv.writer(f, lineterminator='%4', quoting=csv.%5)\n"
                          "    if header: w.writerow(header)\n"
                          "    w.writerows(rows)\n")
               .arg(QString::fromUtf8(c.header), QString::fromUtf8(c.rows), QString::fromLatin1(c.encoding),
                    QString::fromLatin1(c.lineEnd), QString::fromLatin1(c.quoting)),
           {file});
    QString encoding, count;
    ASSERT_TRUE(Import(file, [&](QWidget& preview) {
        encoding = preview.findChild<QComboBox*>(QStringLiteral("Encoding"))->currentText();
        count = preview.findChild<QLabel*>(QStringLiteral("Count"))->text();
    })) << boxes.TakeTexts().join(u'\n').toStdString();
    EXPECT_EQ(encoding, QString::fromUtf8(c.detected));
    EXPECT_EQ(count, QStringLiteral("%1 行を読み込みます。").arg(c.counted));
    EXPECT_EQ(boxes.TakeTexts(), QStringList{});
    EXPECT_EQ(ToolRows(folder.Db()), c.stored);
    EXPECT_NE(form->ADOQuery1->FieldByName(QStringLiteral("ID")).AsString(), QStringLiteral("1")) << "the first imported row is current";
    EXPECT_EQ(form->ADOQuery1->FieldByName(QStringLiteral("ID")).AsString(), c.stored.section(u'\n', 1, 1).section(u'|', 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Window, ForeignFile, ::testing::ValuesIn(kForeign),
                         [](const auto& row) { return std::string(row.param.name); });

// A bad line after 10,000 good ones: one message naming the line, the
// column and why; nothing stored.
struct BadLineCase {
    const char* name;
    QByteArray last;              // the file's last line
    std::vector<QString> said;    // each in the message
};

void PrintTo(const BadLineCase& c, std::ostream* os) { *os << c.name; }

const BadLineCase kBadLines[] = {
    {"IdNotAWholeNumber", "12.5,a,b\r\n", {"10002 行目", "ID", "12.5", "整数ではありません"}},
    {"IdTwiceInTheFile", "5000,a,b\r\n", {"10002 行目", "重複"}},
    {"IdInTheTable", "1,a,b\r\n", {"10002 行目", "重複"}},
    {"TextTooLong", "20000,a," + QString(256, u'あ').toUtf8() + "\r\n", {"10002 行目", "住所", "256 文字"}},
    {"TooFewFields", "20000,a\r\n", {"10002 行目", "2 個", "ID、氏名、住所"}},
    {"NoId", ",a,b\r\n", {"10002 行目", "「ID」には値が必要です"}},
    {"NotUtf8", "20000,\xFF\xFE,b\r\n", {"10002 行目", "氏名", "Shift_JIS"}},
    {"QuoteNeverClosed", "20000,\"a,b\r\n", {"10002 行目", "引用符"}},
    // A CR alone, a CRLF and an LF inside a field are three lines of the file.
    {"AfterBreaksInAField", "20000,a,\"b\rc\r\nd\ne\"\r\n12.5,a,b\r\n", {"10006 行目", "12.5", "整数ではありません"}},
};

class BadLine : public Csv, public ::testing::WithParamInterface<BadLineCase> {};

TEST_P(BadLine, StoresNothing)
{
    const BadLineCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenWindow(QStringLiteral("INSERT INTO PERSON VALUES (1, '既存', '東京');\n")));
    QByteArray bytes = "ID,SHIMEI,ADDRESS\r\n";
    for (int id = 2; id <= 10001; ++id) bytes += QByteArray::number(id) + ",name,address\r\n";
    bytes += c.last;
    const QString file = folder.dir.Path(QStringLiteral("bad.csv"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    const QString before = ToolRows(folder.Db());
    EXPECT_FALSE(Import(file));
    const QStringList texts = boxes.TakeTexts();
    ASSERT_EQ(texts.size(), 1) << texts.join(u'\n').toStdString();
    EXPECT_TRUE(texts[0].contains(QStringLiteral("どの行も保存されていません"))) << texts[0].toStdString();
    for (const QString& s : c.said) EXPECT_TRUE(texts[0].contains(s)) << s.toStdString() << " in " << texts[0].toStdString();
    EXPECT_EQ(ToolRows(folder.Db()), before);
    EXPECT_EQ(form->ADOQuery1->RecordCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Window, BadLine, ::testing::ValuesIn(kBadLines),
                         [](const auto& row) { return std::string(row.param.name); });

// An import refused before its progress box's moment shows its error alone:
// the box never comes up over the error however long that is read, where a
// box answerer, as a person, could not reach the error behind it.
TEST_F(Csv, AnImportRefusedAtOnceShowsNoProgressBoxOverItsError)
{
    ASSERT_NO_FATAL_FAILURE(OpenWindow({}));
    const QString file = folder.dir.Path(QStringLiteral("bad.csv"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("ID,SHIMEI,ADDRESS\r\nx,name,address\r\n");
    }
    QElapsedTimer clock;
    clock.start();
    bool read = false, progressShown = false;
    boxes.OnShow = [&] {
        read = QTest::qWaitFor([&] { return clock.elapsed() > 2 * RowsProgress::kMomentMs; }, 10000);
        QCoreApplication::processEvents();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->objectName() == QLatin1String(RowsProgress::kProgressName)) progressShown = true;
    };
    EXPECT_FALSE(Import(file));
    EXPECT_EQ(boxes.TakeTexts().size(), 1);
    EXPECT_TRUE(read);
    EXPECT_FALSE(progressShown);
}

TEST_F(Csv, ExportProposesTestCsvBesideTheDatabase)
{
    ASSERT_NO_FATAL_FAILURE(OpenWindow({}));
    QString proposed, filter;
    QStringList filters;
    std::vector<std::unique_ptr<WhenShown>> answers;
    answers.push_back(std::make_unique<WhenShown>(GridCsv::kExportDialogName, [&](QWidget& w) {
        auto& d = static_cast<QFileDialog&>(w);
        proposed = d.selectedFiles().value(0);
        filters = d.nameFilters();
        filter = d.selectedNameFilter();
        static_cast<QDialog&>(d).accept();
    }));
    EXPECT_TRUE(Run("actCsvExport", std::move(answers)));
    EXPECT_EQ(proposed, QFileInfo(folder.Db()).absoluteDir().filePath(QStringLiteral("TEST.csv")));
    EXPECT_EQ(filters, (QStringList{QStringLiteral("CSV UTF-8 (BOM 付き) (*.csv)"), QStringLiteral("CSV Shift_JIS (*.csv)")}));
    EXPECT_EQ(filter, GridCsv::kUtf8Filter);
    EXPECT_EQ(TestDir::ReadAll(Target()), QByteArray("\xEF\xBB\xBF") + QStringLiteral("ID,氏名,住所\r\n").toUtf8());
}

TEST_F(Csv, ExportStoresTheRowBeingTypedFirst)
{
    ASSERT_NO_FATAL_FAILURE(OpenWindow(QStringLiteral("INSERT INTO PERSON VALUES (1, '既存', '東京');\n")));
    TADOQuery& q = *form->ADOQuery1;
    q.Append();
    q.FieldByName(QStringLiteral("ID")).SetAsString(QStringLiteral("2"));
    q.FieldByName(QStringLiteral("SHIMEI")).SetAsString(QStringLiteral("入力中"));
    ASSERT_TRUE(Export(Target(), GridCsv::kUtf8Filter));
    EXPECT_EQ(TestDir::ReadAll(Target()),
              QByteArray("\xEF\xBB\xBF") + QStringLiteral("ID,氏名,住所\r\n1,既存,東京\r\n2,入力中,\r\n").toUtf8());
}

// A character code page 932 cannot hold: refused, naming the row's ID, the
// column and the character, pointing to UTF-8; the target as it was.
TEST_F(Csv, ShiftJisRefusesWhatItCannotHold)
{
    ASSERT_NO_FATAL_FAILURE(OpenWindow(QStringLiteral("INSERT INTO PERSON VALUES (1, 'a', 'b'), (7, '鈴木', '福岡😀市');\n")));
    {
        QFile f(Target());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("before");
    }
    EXPECT_FALSE(Export(Target(), GridCsv::kShiftJisFilter));
    const QStringList texts = boxes.TakeTexts();
    ASSERT_EQ(texts.size(), 1);
    for (const QString& s : {QStringLiteral("「ID」が 7 の行"), QStringLiteral("「住所」"), QStringLiteral("「😀」"),
                             QStringLiteral("U+1F600"), QStringLiteral("CSV UTF-8 (BOM 付き)")})
        EXPECT_TRUE(texts[0].contains(s)) << s.toStdString() << " in " << texts[0].toStdString();
    EXPECT_EQ(TestDir::ReadAll(Target()), QByteArray("before"));
    EXPECT_EQ(Others(folder.dir.Path(), {QStringLiteral("TEST.mdb"), QStringLiteral("TEST.csv")}), QStringList{});
}

// Targets that cannot take the file: the reason told, the target as it
// was, no temporary file left.
struct UnwritableCase {
    const char* name;
    std::function<void(const QString& folder, const QString& target)> make;
    std::function<void()> undo;
    const char* said;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

const UnwritableCase kUnwritable[] = {
    {"ReadOnlyTarget", [](const QString&, const QString& target) { SetMode(target, 0444); }, [] {}, "書き込めません"},
    {"ReadOnlyFolder", [](const QString& folder, const QString&) { SetMode(folder, 0555); }, [] {}, "書き込めません"},
    // The file may not grow past a few kilobytes: its write meets EFBIG as a
    // full disk's meets ENOSPC.
    {"DiskFull",
     [](const QString&, const QString&) {
         std::signal(SIGXFSZ, SIG_IGN);
         const rlimit small{8192, RLIM_INFINITY};
         setrlimit(RLIMIT_FSIZE, &small);
     },
     [] {
         const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
         setrlimit(RLIMIT_FSIZE, &none);
     },
     "ディスクの空きが足りません"},
};

class Unwritable : public Csv, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(Unwritable, LeavesTheTargetAsItWas)
{
    const UnwritableCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenWindow(ManyRows(2000, true)));
    const QString out = folder.dir.Path(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(out));
    const QString target = out + QStringLiteral("/TEST.csv");
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("before");
    }
    c.make(out, target);
    const bool exported = Export(target, GridCsv::kUtf8Filter);
    c.undo();
    SetMode(out, 0755);
    EXPECT_FALSE(exported);
    const QStringList texts = boxes.TakeTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QString::fromUtf8(c.said))) << texts[0].toStdString();
    EXPECT_EQ(TestDir::ReadAll(target), QByteArray("before"));
    EXPECT_EQ(Others(out, {QStringLiteral("TEST.csv")}), QStringList{});
}

INSTANTIATE_TEST_SUITE_P(Window, Unwritable, ::testing::ValuesIn(kUnwritable),
                         [](const auto& row) { return std::string(row.param.name); });

// A cancel while the rows go out or in: the target and the table as they were.
struct CancelCase {
    const char* name;
    Work held;
    bool exporting;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

const CancelCase kCancels[] = {{"Export", Work::ReadRows, true}, {"Import", Work::WriteRows, false}};

class CancelRows : public Csv, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelRows, LeavesTargetAndTable)
{
    const CancelCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenWindow(ManyRows(100, true)));
    const QString file = folder.dir.Path(QStringLiteral("in.csv"));
    {
        QFile f(c.exporting ? Target() : file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.exporting ? "before" : "ID,SHIMEI\r\n500,a\r\n501,b\r\n");
    }
    const QString before = ToolRows(folder.Db());
    HoldWorkers(c.held, true);
    QSignalSpy finished(Command(), &GridCsv::Finished);
    WhenShown dialog(c.exporting ? GridCsv::kExportDialogName : GridCsv::kImportDialogName,
                     c.exporting ? SaveAs(Target(), GridCsv::kUtf8Filter) : Open(file));
    WhenShown preview(GridCsv::kPreviewName, TakePreview());
    Entry(c.exporting ? "actCsvExport" : "actCsvImport")->trigger();
    ASSERT_TRUE(Command()->Running());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Progress() && Progress()->isVisible(); }, 10000)) << "the box shows after a moment";
    QPushButton* cancel = Progress()->findChild<QPushButton*>();
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->text(), QStringLiteral("キャンセル"));
    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    EXPECT_FALSE(Command()->Running());
    HoldWorkers(c.held, false);
    EXPECT_EQ(boxes.TakeTexts(), QStringList{});
    EXPECT_EQ(ToolRows(folder.Db()), before);
    if (c.exporting) {
        EXPECT_EQ(TestDir::ReadAll(Target()), QByteArray("before"));
    }
    EXPECT_EQ(Others(folder.dir.Path(), {QStringLiteral("TEST.mdb"), QStringLiteral("TEST.csv"), QStringLiteral("in.csv")}),
              QStringList{});
    EXPECT_TRUE(Entry("actCsvExport")->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Window, CancelRows, ::testing::ValuesIn(kCancels),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace

namespace {

using jetdb::test::PgServer;

// The same on the server: COPY out and in, the rows cell for cell, a bad
// line storing nothing.
class CsvOnServer : public Csv {
protected:
    void SetUp() override
    {
        server = PgServer::Shared();
        database = server->NewDatabase();
        WriteSettingsFile(folder.Settings(), {{QStringLiteral("DatabasePassword"), server->Password()},
                                              {QStringLiteral("DatabaseServer"), server->TcpConnectionString(database)}});
        Sql(QStringLiteral("CREATE TABLE person (id integer PRIMARY KEY, shimei varchar(255), address varchar(255));"
                           "GRANT SELECT, INSERT, UPDATE, DELETE ON person TO %1")
                .arg(PgServer::kUser));
    }
    void Sql(const QString& sql) { server->Sql(sql, database); }
    QString Rows()
    {
        return server
            ->Scalar(QStringLiteral("SELECT coalesce(string_agg(id || '|' || quote_nullable(shimei) || '|' || quote_nullable(address), "
                                    "E'\\n' ORDER BY id), '') FROM person"),
                     database)
            .toString();
    }

    std::shared_ptr<PgServer> server;
    QString database;
};

TEST_F(CsvOnServer, TenThousandRowsComeBackCellForCell)
{
    Sql(QStringLiteral("INSERT INTO person SELECT i, "
                       "CASE i % 4 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN '山田 \"太郎\", ' || i "
                       "ELSE 'タブ' || chr(9) || '改行' || chr(13) || chr(10) || i END, "
                       "CASE i % 3 WHEN 0 THEN '' WHEN 1 THEN NULL ELSE '絵文字😀 ' || i END "
                       "FROM generate_series(1, 10000) i"));
    ASSERT_NO_FATAL_FAILURE(ShowAndPress());
    const QString before = Rows();
    ASSERT_TRUE(Export(Target(), GridCsv::kUtf8Filter)) << boxes.TakeTexts().join(u'\n').toStdString();
    EXPECT_EQ(boxes.TakeTexts().size(), 1);
    EXPECT_TRUE(TestDir::ReadAll(Target()).startsWith(QByteArray("\xEF\xBB\xBF") + QStringLiteral("ID,氏名,住所\r\n1,\"\",\r\n").toUtf8()));

    Sql(QStringLiteral("DELETE FROM person"));
    ASSERT_TRUE(Import(Target())) << boxes.TakeTexts().join(u'\n').toStdString();
    EXPECT_EQ(boxes.TakeTexts(), QStringList{});
    EXPECT_EQ(Rows(), before);
    EXPECT_EQ(form->ADOQuery1->RecordCount(), 10000);
    EXPECT_EQ(form->ADOQuery1->FieldByName(QStringLiteral("ID")).AsString(), QStringLiteral("1"));
}

// Which line the server refused, and nothing stored.
struct ServerBadCase {
    const char* name;
    QByteArray last;
    const char* said;
};

void PrintTo(const ServerBadCase& c, std::ostream* os) { *os << c.name; }

const ServerBadCase kServerBad[] = {
    {"IdInTheTable", "1,a,b\r\n", "1002 行目"},
    {"IdTwiceInTheFile", "500,a,b\r\n", "1002 行目"},
    {"NoId", ",a,b\r\n", "1002 行目: フィールド「ID」には値が必要です"},
};

class ServerBadLine : public CsvOnServer, public ::testing::WithParamInterface<ServerBadCase> {};

TEST_P(ServerBadLine, StoresNothing)
{
    Sql(QStringLiteral("INSERT INTO person VALUES (1, '既存', '東京')"));
    ASSERT_NO_FATAL_FAILURE(ShowAndPress());
    QByteArray bytes = "ID,SHIMEI,ADDRESS\r\n";
    for (int id = 2; id <= 1001; ++id) bytes += QByteArray::number(id) + ",name,address\r\n";
    bytes += GetParam().last;
    const QString file = folder.dir.Path(QStringLiteral("bad.csv"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    EXPECT_FALSE(Import(file));
    const QStringList texts = boxes.TakeTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QString::fromUtf8(GetParam().said))) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].contains(QStringLiteral("どの行も保存されていません"))) << texts[0].toStdString();
    EXPECT_EQ(Rows(), QStringLiteral("1|'既存'|'東京'"));
}

INSTANTIATE_TEST_SUITE_P(Server, ServerBadLine, ::testing::ValuesIn(kServerBad),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace

namespace {

// Counts the paints a widget gets.
class Paints : public QObject {
public:
    explicit Paints(QWidget* w) { w->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) ++count;
        return false;
    }
};

// A paste of many rows held on its worker: the grid paints meanwhile, the
// box offers 「キャンセル」, and the cancel stores nothing and gives the new
// row back.
TEST_F(Csv, APasteRunningPaintsAndItsCancelStoresNothing)
{
    ASSERT_NO_FATAL_FAILURE(OpenWindow(QStringLiteral("INSERT INTO PERSON VALUES (1, '既存', '東京');\n")));
    QString text;
    for (int id = 2; id <= 10001; ++id) text += QStringLiteral("%1\t名前\t住所\r\n").arg(id);
    const QString before = ToolRows(folder.Db());
    TDBGrid* grid = form->DBGrid1;
    grid->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    ASSERT_EQ(form->ADOQuery1->State(), dsInsert);
    QGuiApplication::clipboard()->setText(text);

    HoldWorkers(Work::WriteRows, true);
    Paints paints(grid->viewport());
    int paintedWhileHeld = -1;
    bool asked = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QProgressDialog* box = Progress();
        if (!box || !box->isVisible()) return;
        if (!asked) {
            // Something covered the grid and went: it paints again.
            paints.count = 0;
            grid->viewport()->update();
            asked = true;
            return;
        }
        if (paints.count == 0) return;
        paintedWhileHeld = paints.count;
        watch.stop();
        QTest::mouseClick(box->findChild<QPushButton*>(), Qt::LeftButton);
    });
    watch.start(5);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
    HoldWorkers(Work::WriteRows, false);

    EXPECT_GT(paintedWhileHeld, 0);
    EXPECT_EQ(boxes.TakeTexts(), QStringList{});
    EXPECT_EQ(ToolRows(folder.Db()), before);
    EXPECT_EQ(form->ADOQuery1->State(), dsInsert);
    EXPECT_EQ(form->ADOQuery1->CurrentRow(), 1);

    // The offscreen platform gives the window its activation back after a box
    // no more than a desktop's would.
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    ASSERT_TRUE(grid->isAncestorOf(QApplication::focusWidget()));
    // The same paste let through stores every row, the last current.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(boxes.TakeTexts(), QStringList{});
    EXPECT_EQ(form->ADOQuery1->RecordCount(), 10001);
    EXPECT_EQ(form->ADOQuery1->FieldByName(QStringLiteral("ID")).AsString(), QStringLiteral("10001"));
    EXPECT_EQ(RawDb(folder.Db(), kPassword).Scalar(QStringLiteral("SELECT count(*) FROM PERSON")), QStringLiteral("10001"));
}

}  // namespace

namespace {

// An import is one step: Undo takes every row of it back, Redo stores them again.
TEST_F(Csv, AnImportIsOneStepToTakeBack)
{
    ASSERT_NO_FATAL_FAILURE(OpenWindow(QStringLiteral("INSERT INTO PERSON VALUES (1, '既存', '東京');\n")));
    const QString file = folder.dir.Path(QStringLiteral("in.csv"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("ID,SHIMEI,ADDRESS\r\n2,\"\",\r\n3,b,\"c\r\nd\"\r\n");
    }
    const QString before = ToolRows(folder.Db());
    ASSERT_TRUE(Import(file)) << boxes.TakeTexts().join(u'\n').toStdString();
    const QString imported = ToolRows(folder.Db());
    EXPECT_EQ(imported, before + QStringLiteral("2|''|NULL\n3|'b'|'c\r\nd'\n"));
    ASSERT_TRUE(form->ADOQuery1->CanUndo());
    form->ADOQuery1->Undo();
    EXPECT_EQ(ToolRows(folder.Db()), before);
    form->ADOQuery1->Redo();
    EXPECT_EQ(ToolRows(folder.Db()), imported);
}

}  // namespace

namespace {

std::vector<QStringList> PersonRows(const QString& db)
{
    return RawDb(db, kPassword).Rows(QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON ORDER BY ID"));
}

// Rows another program put on the clipboard as spreadsheets do (Python's
// csv module, dialect excel-tab): after the paste the file holds them cell
// for cell, quoted tabs, CRLF and LF and doubled quotes as written, and the
// same after they went out to a file and came back in.
class PastedRoundTrip : public Csv, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(PastedRoundTrip, IsStoredCellForCellAndComesBackThroughAFile)
{
    const RoundTripCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenWindow(QStringLiteral("INSERT INTO PERSON VALUES (1, '既存', '東京');\n")));
    const std::vector<QStringList> pasted = {
        {"2", "山田\t花子", "東京都\r\n港区"},
        {"3", "5\" 幅", "大阪\n北区"},
        {"4", "\"引用\" だけ", " 前後に空白 "},
        {"5", "末尾の改行\r\n", c.emoji ? "絵文字😀" : "全角ＡＢＣ～①髙"},
        {"6", "\t", "\"\""},
    };
    QJsonArray rows;
    for (const QStringList& r : pasted) rows.append(QJsonArray::fromStringList(r));
    const QByteArray text = Python(QStringLiteral("import csv, io, json, sys\n"
                                                  "out = io.TextIOWrapper(sys.stdout.buffer, encoding='utf-8', newline='')\n"
                                                  "csv.writer(out, dialect='excel-tab').writerows(json.loads(sys.argv[1]))\n"
                                                  "out.flush()\n"),
                                   {QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact))});
    for (const char* quoted : {"\t\"山田\t花子\"\t\"東京都\r\n港区\"\r\n", "\t\"5\"\" 幅\"\t\"大阪\n北区\"\r\n", "\t\"\"\"\"\"\"\r\n"})
        ASSERT_TRUE(text.contains(quoted)) << "not quoted as spreadsheets quote: " << text.toStdString();

    ASSERT_NO_FATAL_FAILURE(NewRow());
    QGuiApplication::clipboard()->setText(QString::fromUtf8(text));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(boxes.TakeTexts(), QStringList{});
    std::vector<QStringList> expected = {{"1", "既存", "東京"}};
    expected.insert(expected.end(), pasted.begin(), pasted.end());
    EXPECT_EQ(PersonRows(folder.Db()), expected);

    ASSERT_TRUE(Export(Target(), c.filter)) << boxes.TakeTexts().join(u'\n').toStdString();
    EXPECT_EQ(boxes.TakeTexts().size(), 1);
    ASSERT_NO_FATAL_FAILURE(Tool(folder.Db(), QStringLiteral("DELETE FROM PERSON;\n")));
    ASSERT_TRUE(Import(Target())) << boxes.TakeTexts().join(u'\n').toStdString();
    EXPECT_EQ(boxes.TakeTexts(), QStringList{});
    EXPECT_EQ(PersonRows(folder.Db()), expected);
}

INSTANTIATE_TEST_SUITE_P(Window, PastedRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& row) { return std::string(row.param.name); });

// A value refused by the program's rules or by the engine's (氏名 is unique
// here): typed, pasted or imported, the message names the field by the
// title over its column, never by the column's name; nothing is stored.
struct TitleCase {
    const char* name;
    Way way;
    QString text;   // Typed: the cell's text; Pasted: the rows; Imported: the lines
    int column;     // Typed: 1 for 氏名, 2 for 住所
    const char* title;
    const char* said;
};

void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

const TitleCase kTitles[] = {
    {"TypedTabInTheAddress", Way::Typed, "東京\t港区", 2, "「住所」", "制御文字 (U+0009)"},
    {"TypedLineBreakInTheName", Way::Typed, "山田\n太郎", 1, "「氏名」", "改行"},
    {"TypedNameTaken", Way::Typed, "既存", 1, "「氏名」", "重複"},
    {"PastedAddressTooLong", Way::Pasted, "5\tok\t" + QString(256, u'あ') + "\r\n", 0, "「住所」", "256 文字"},
    {"PastedControlCharacterInTheName", Way::Pasted, "5\t\"山\x01田\"\tx\r\n", 0, "「氏名」", "制御文字 (U+0001)"},
    {"PastedNameTaken", Way::Pasted, "5\tok\tx\r\n6\t既存\tx\r\n", 0, "「氏名」", "重複"},
    {"ImportedAddressTooLong", Way::Imported, "5,ok," + QString(256, u'あ') + "\r\n", 0, "「住所」", "256 文字"},
    {"ImportedControlCharacterInTheName", Way::Imported, "5,\"山\x01田\",x\r\n", 0, "「氏名」", "制御文字 (U+0001)"},
    {"ImportedNameTaken", Way::Imported, "5,ok,x\r\n6,既存,x\r\n", 0, "「氏名」", "重複"},
};

// One box naming the field by its title; the columns' names nowhere.
void ExpectNamedByTitle(const TitleCase& c, const QStringList& texts)
{
    ASSERT_EQ(texts.size(), 1) << texts.join(u'\n').toStdString();
    for (const char* s : {c.title, c.said})
        EXPECT_TRUE(texts[0].contains(QString::fromUtf8(s))) << s << " in " << texts[0].toStdString();
    for (const char* name : {"SHIMEI", "ADDRESS"})
        EXPECT_FALSE(texts[0].contains(QLatin1String(name), Qt::CaseInsensitive)) << texts[0].toStdString();
}

class NamedByTitle : public Csv, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(NamedByTitle, InTheMessage)
{
    const TitleCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenWindow(QStringLiteral("CREATE UNIQUE INDEX ONE_SHIMEI ON PERSON (SHIMEI);\n"
                                                      "INSERT INTO PERSON VALUES (1, '既存', '東京');\n")));
    const QString before = ToolRows(folder.Db());
    ASSERT_NO_FATAL_FAILURE(PutIn(c.way, c.text, c.column));
    ExpectNamedByTitle(c, boxes.TakeTexts());
    EXPECT_EQ(ToolRows(folder.Db()), before);
}

INSTANTIATE_TEST_SUITE_P(Window, NamedByTitle, ::testing::ValuesIn(kTitles),
                         [](const auto& row) { return std::string(row.param.name); });

class NamedByTitleOnServer : public CsvOnServer, public ::testing::WithParamInterface<TitleCase> {};

TEST_P(NamedByTitleOnServer, InTheMessage)
{
    const TitleCase& c = GetParam();
    Sql(QStringLiteral("CREATE UNIQUE INDEX one_shimei ON person (shimei); INSERT INTO person VALUES (1, '既存', '東京')"));
    ASSERT_NO_FATAL_FAILURE(ShowAndPress());
    ASSERT_NO_FATAL_FAILURE(PutIn(c.way, c.text, c.column));
    ExpectNamedByTitle(c, boxes.TakeTexts());
    EXPECT_EQ(Rows(), QStringLiteral("1|'既存'|'東京'"));
}

INSTANTIATE_TEST_SUITE_P(Server, NamedByTitleOnServer, ::testing::ValuesIn(kTitles),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
