// Hostile and damaged files where the program keeps its database: each press
// of the button ends with one clear error box, no crash and no hang, and
// leaves the file's bytes and the folder as they were; the catalog never
// takes over a path where something already is.

#include "app/Unit1.h"
#include "support/MessageBoxes.h"
#include "support/ProgramFolder.h"
#include "support/TempDir.h"
#include "support/db_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const QString kPassword = QStringLiteral("Hx7-pass");

QByteArray RandomBytes(qsizetype n, unsigned seed)
{
    std::mt19937 gen(seed);
    QByteArray b(n, '\0');
    for (char& c : b) c = static_cast<char>(gen() & 0xFF);
    return b;
}

void WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) throw std::runtime_error("cannot write");
}

// A keyed database with PERSON, its index and enough rows to fill many pages.
void MakePersonDb(const QString& path, const QString& password = kPassword)
{
    CreateDatabase(path, password);
    RawDb raw(path, password);
    raw.Exec(QStringLiteral("CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255))"));
    raw.Exec(QStringLiteral("CREATE INDEX IDX_SHIMEI ON PERSON (SHIMEI)"));
    raw.Exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                            "INSERT INTO PERSON SELECT i, '氏名' || i, hex(randomblob(60)) FROM n"));
}

// The PERSON table's root page, 1-based.
int PersonRootPage(const QString& path)
{
    return RawDb(path, kPassword).Scalar(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'PERSON'")).toInt();
}

// The page size of the files the program makes: the engine's default.
constexpr int kPageSize = 4096;

void OverwritePage(const QString& path, int page, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite) || !f.seek(qint64(page - 1) * kPageSize) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot overwrite");
}

// Tells whether anything opened a FIFO for reading while it lived: a reader
// would block forever, so the watcher lets it go with an end of file.
class FifoWatch {
public:
    explicit FifoWatch(QString path) : m_path(std::move(path))
    {
        m_thread = std::thread([this] {
            const QByteArray p = QFile::encodeName(m_path);
            while (!m_stop) {
                const int fd = ::open(p.constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    m_opened = true;
                    ::close(fd);
                }
                ::usleep(2000);
            }
        });
    }
    ~FifoWatch()
    {
        m_stop = true;
        m_thread.join();
        EXPECT_FALSE(m_opened) << "the FIFO was opened for reading";
    }

private:
    QString m_path;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_opened{false};
    std::thread m_thread;
};

struct HostileCase {
    const char* name;
    // Puts something at `db` (TEST.mdb in `dir`); what it returns lives
    // through the press.
    std::function<std::shared_ptr<void>(const TestDir& dir, const QString& db)> prepare;
    QString phrase;  // what the error box must say
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::shared_ptr<void> None() { return {}; }

const HostileCase kCases[] = {
    {"ZeroBytes", [](const TestDir&, const QString& db) { WriteFile(db, {}); return None(); }, QStringLiteral("空のファイル")},
    {"RandomBytesWholePages", [](const TestDir&, const QString& db) { WriteFile(db, RandomBytes(8192, 1)); return None(); },
     QStringLiteral("パスワードが正しくないか、ファイルがほかの暗号化設定で作成されたか壊れています")},
    {"RandomBytesOddLength", [](const TestDir&, const QString& db) { WriteFile(db, RandomBytes(5000, 2)); return None(); },
     QStringLiteral("データベース ファイルではありません")},
    {"TruncatedAtAPage",
     [](const TestDir&, const QString& db) {
         MakePersonDb(db);
         QFile::resize(db, 2 * kPageSize);
         return None();
     },
     QStringLiteral("壊れています")},
    {"TruncatedMidPage",
     [](const TestDir&, const QString& db) {
         MakePersonDb(db);
         QFile::resize(db, QFileInfo(db).size() / 2 + 100);
         return None();
     },
     QStringLiteral("壊れています")},
    {"TablePageOverwritten",
     [](const TestDir&, const QString& db) {
         MakePersonDb(db);
         OverwritePage(db, PersonRootPage(db), RandomBytes(kPageSize, 3));
         return None();
     },
     QStringLiteral("壊れています")},
    {"FirstPageOverwritten",
     [](const TestDir&, const QString& db) {
         MakePersonDb(db);
         OverwritePage(db, 1, RandomBytes(kPageSize, 4));
         return None();
     },
     QStringLiteral("パスワードが正しくないか、ファイルがほかの暗号化設定で作成されたか壊れています")},
    {"PlainDatabaseWhilePasswordIsSet",
     [](const TestDir&, const QString& db) {
         MakePersonDb(db, QString());
         return None();
     },
     QStringLiteral("暗号化されていない")},
    {"OtherEnginesSignature",
     [](const TestDir&, const QString& db) {
         const QByteArray head = QByteArray::fromHex("00010000") + "Standard Jet DB" + QByteArray(1, '\0');
         WriteFile(db, head + RandomBytes(4096 - head.size(), 5));
         return None();
     },
     QStringLiteral("ほかのプログラム")},
    {"ReadOnlyFile",
     [](const TestDir&, const QString& db) {
         MakePersonDb(db);
         SetMode(db, 0444);
         return None();
     },
     QStringLiteral("読み取り専用")},
    {"ReadOnlyFolder",
     [](const TestDir& dir, const QString& db) {
         MakePersonDb(db);
         SetMode(dir.Path(), 0555);
         return std::shared_ptr<void>(nullptr, [p = dir.Path()](void*) { SetMode(p, 0755); });
     },
     QStringLiteral("フォルダーに書き込めない")},
    {"DanglingSymbolicLink",
     [](const TestDir& dir, const QString& db) {
         QFile::link(dir.Path(QStringLiteral("elsewhere/TEST.mdb")), db);
         return None();
     },
     QStringLiteral("既にあります")},
    {"SymbolicLinkToItself",
     [](const TestDir&, const QString& db) {
         QFile::link(db, db);
         return None();
     },
     QStringLiteral("既にあります")},
    {"SymbolicLinkToADevice",
     [](const TestDir&, const QString& db) {
         QFile::link(QStringLiteral("/dev/zero"), db);
         return None();
     },
     QStringLiteral("既にあります")},
    {"Fifo",
     [](const TestDir&, const QString& db) {
         if (::mkfifo(QFile::encodeName(db).constData(), 0644) != 0) throw std::runtime_error("mkfifo");
         return std::shared_ptr<void>(std::make_shared<FifoWatch>(db));
     },
     QStringLiteral("既にあります")},
};

// Names and kinds of what a folder holds, and the bytes of its regular
// files, without following links.
struct FolderState {
    std::vector<std::pair<QString, QByteArray>> entries;
    bool operator==(const FolderState&) const = default;
};

FolderState StateOf(const QString& dir)
{
    FolderState s;
    for (const QFileInfo& fi : QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name)) {
        QByteArray what;
        if (fi.isSymLink()) what = "link -> " + QFile::encodeName(fi.symLinkTarget());
        else if (fi.isDir()) what = "dir";
        else if (fi.isFile()) what = TestDir::ReadAll(fi.filePath());
        else what = "other";
        s.entries.emplace_back(fi.fileName(), what);
    }
    return s;
}

class HostileFile : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override { folder.SetPassword(kPassword); }

    // One press of the real window; the boxes it showed.
    std::vector<SeenBox> Press()
    {
        return folder.Press([](TForm1& form) {
            EXPECT_TRUE(form.btnCreate->isEnabled());
            EXPECT_FALSE(form.ADOQuery1->Active());
        });
    }

    ProgramFolder folder;
};

void ExpectOneClearError(const std::vector<SeenBox>& boxes, const QString& phrase)
{
    ASSERT_EQ(boxes.size(), 1u);
    const SeenBox& box = boxes[0];
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_TRUE(HasJapanese(box.text)) << box.text.toStdString();
    EXPECT_TRUE(box.text.contains(phrase)) << box.text.toStdString();
    EXPECT_FALSE(box.text.contains(kPassword)) << box.text.toStdString();
}

TEST_P(HostileFile, OneClearErrorAndNothingChanged)
{
    const TestDir& dir = folder.dir;
    std::shared_ptr<void> keep = GetParam().prepare(dir, folder.Db());
    const FolderState before = StateOf(dir.Path());

    // Twice: a first failure must not change what the second one meets.
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE("press " + std::to_string(press + 1));
        ExpectOneClearError(Press(), GetParam().phrase);
        EXPECT_TRUE(StateOf(dir.Path()) == before) << "the folder or the file changed";
        EXPECT_TRUE(QDir(dir.WorkDir()).isEmpty());
    }
    keep.reset();
}

INSTANTIATE_TEST_SUITE_P(AtTheDatabasePath, HostileFile, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The working directory's parent is gone (the folder was deleted while the
// program sat in it): the press reports it and creates nothing anywhere.
TEST_F(HostileFile, ParentFolderThatNoLongerExists)
{
    const QString gone = folder.dir.Path(QStringLiteral("gone"));
    ASSERT_TRUE(QDir().mkpath(gone + QStringLiteral("/work")));
    ASSERT_TRUE(QDir::setCurrent(gone + QStringLiteral("/work")));
    ASSERT_TRUE(QDir(gone).removeRecursively());
    const FolderState before = StateOf(folder.dir.Path());

    BoxAnswerer boxes;
    {
        TForm1 form;
        form.show();
        QTest::mouseClick(form.btnCreate, Qt::LeftButton);
    }
    ASSERT_EQ(boxes.Seen().size(), 1u);
    const SeenBox& box = boxes.Seen()[0];
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_TRUE(box.text.contains(QStringLiteral("作成できません"))) << box.text.toStdString();
    EXPECT_TRUE(HasJapanese(box.text.section(QStringLiteral("作成できません"), 1)))
        << "the cause in Japanese too: " << box.text.toStdString();
    // Not a file found elsewhere (made absolute, the path climbed to the root).
    EXPECT_TRUE(box.text.contains(QStringLiteral("フォルダー「..」がありません"))) << box.text.toStdString();
    EXPECT_TRUE(StateOf(folder.dir.Path()) == before);
    QDir::setCurrent(folder.dir.Path());
}

// A page of PERSON's name index damaged: showing the table needs no index
// page, so the press shows it; the first write that touches the index is
// refused with the damage named, and the row stays for the user.
TEST_F(HostileFile, DamagedIndexPageIsReportedAtTheFirstWriteThatNeedsIt)
{
    const QString db = folder.Db();
    MakePersonDb(db);
    const int indexRoot =
        RawDb(db, kPassword).Scalar(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'IDX_SHIMEI'")).toInt();
    OverwritePage(db, indexRoot, RandomBytes(kPageSize, 6));

    const std::vector<SeenBox> boxes = folder.Press([&](TForm1& form) {
        TADOQuery& q = *form.ADOQuery1;
        ASSERT_EQ(q.RecordCount(), 300);
        const QByteArray bytes = TestDir::ReadAll(db);
        q.First();
        q.Edit();
        q.FieldByName(QStringLiteral("SHIMEI")).SetAsString(QStringLiteral("新しい名前"));
        try {
            q.Post();
            ADD_FAILURE() << "stored into a damaged index";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(e.Message().contains(QStringLiteral("壊れています"))) << e.Message().toStdString();
        }
        EXPECT_EQ(q.State(), dsEdit);
        EXPECT_EQ(q.FieldByName(QStringLiteral("SHIMEI")).AsString(), QStringLiteral("新しい名前"));
        q.Cancel();
        EXPECT_EQ(TestDir::ReadAll(db), bytes);
    });
    for (const SeenBox& b : boxes) ADD_FAILURE() << "the press showed: " << b.text.toStdString();
}

}  // namespace
