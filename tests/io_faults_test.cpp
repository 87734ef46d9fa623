// I/O faults under the program's three writing moments: storing a typed
// row, a press on an existing file, and a press that creates the file. A
// VFS over the engine's own fails the Nth write, sync or read (the first,
// one in the middle and the last the moment makes), or fills the disk from
// the Nth write on. Each fault either shows a Japanese message that says
// what failed, with the typed row still on screen unless it was stored
// before the fault, or is absorbed by the
// engine and the moment completes; either way the file is sound afterwards
// with every committed row, and once healed the next press completes.
#include "app/Unit1.h"
#include "support/FaultVfs.h"
#include "support/MessageBoxes.h"
#include "support/ProgramFolder.h"
#include "support/db_files.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {

const QString kPassword = QStringLiteral("fault5key");

enum class Moment { StoreRow, PressOnExistingFile, PressCreatingTheFile };

// Each case: the moment and the fault injected under it.
struct FaultCase {
    const char* name;
    Moment moment;
    FaultVfs::Op op;
    bool diskFull;  // with Op::Write: every write from the Nth on fails
};

const FaultCase kCases[] = {
    {"StoreRowWrite", Moment::StoreRow, FaultVfs::Op::Write, false},
    {"StoreRowSync", Moment::StoreRow, FaultVfs::Op::Sync, false},
    {"StoreRowRead", Moment::StoreRow, FaultVfs::Op::Read, false},
    {"StoreRowDiskFull", Moment::StoreRow, FaultVfs::Op::Write, true},
    {"PressOnExistingFileWrite", Moment::PressOnExistingFile, FaultVfs::Op::Write, false},
    {"PressOnExistingFileSync", Moment::PressOnExistingFile, FaultVfs::Op::Sync, false},
    {"PressOnExistingFileRead", Moment::PressOnExistingFile, FaultVfs::Op::Read, false},
    {"PressOnExistingFileDiskFull", Moment::PressOnExistingFile, FaultVfs::Op::Write, true},
    {"PressCreatingTheFileWrite", Moment::PressCreatingTheFile, FaultVfs::Op::Write, false},
    {"PressCreatingTheFileSync", Moment::PressCreatingTheFile, FaultVfs::Op::Sync, false},
    {"PressCreatingTheFileRead", Moment::PressCreatingTheFile, FaultVfs::Op::Read, false},
    {"PressCreatingTheFileDiskFull", Moment::PressCreatingTheFile, FaultVfs::Op::Write, true},
};

// The engine's I/O reasons, or the press's own warning that the table could
// not be made.
bool IsIoMessage(const QString& text)
{
    return text.contains(QStringLiteral("ファイルの読み書きに失敗しました")) || text.contains(QStringLiteral("ディスクに空きがありません")) ||
           text == QStringLiteral("表の作成に失敗しました．");
}

// The program's window in a fresh folder, just before the moment.
class Window {
public:
    explicit Window(Moment moment) : m_moment(moment)
    {
        folder.SetPassword(kPassword);
        folder.dir.EnterWorkDir();
        if (moment != Moment::PressCreatingTheFile) {
            // What is in the file before the moment: committed rows.
            CreateDatabase(folder.Db(), kPassword);
            RawDb raw(folder.Db(), kPassword);
            raw.Exec(QStringLiteral("CREATE TABLE MEMO (N INT)"));
            raw.Exec(QStringLiteral("INSERT INTO MEMO VALUES (41)"));
            // Opened through the layer once, as when it made the file: every
            // run then opens with the kept key and reads alike.
            TADOConnection connection;
            OpenConnection(connection, folder.Db(), kPassword);
        }
        form = std::make_unique<TForm1>();
        form->show();
        QApplication::setActiveWindow(form.get());
        EXPECT_TRUE(QTest::qWaitForWindowActive(form.get()));
        if (moment == Moment::StoreRow) {
            Press();  // makes PERSON beside MEMO
            Type(QStringLiteral("2"), QStringLiteral("Suzuki"));
        }
        boxes.Clear();
    }

    // The moment itself.
    void Act() { Press(); }

    void Press() { QTest::mouseClick(form->btnCreate, Qt::LeftButton); }
    QString Cell(int row, int column) const
    {
        auto* m = form->DBGrid1->GridModel();
        return m->data(m->index(row, column)).toString();
    }

    // The file as it is now: sound, with every row committed before the
    // moment, and PERSON with its index or neither.
    void ExpectSound() const
    {
        if (m_moment == Moment::PressCreatingTheFile && !QFile::exists(folder.Db())) return;
        RawDb raw(folder.Db(), kPassword);
        EXPECT_EQ(raw.Scalar(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        if (m_moment != Moment::PressCreatingTheFile) {
            EXPECT_EQ(raw.Scalar(QStringLiteral("SELECT group_concat(N) FROM MEMO")), QStringLiteral("41"));
        }
        EXPECT_EQ(raw.Scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'PERSON'")),
                  raw.Scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'IDX_SHIMEI'")));
    }

    bool RowStored() const
    {
        RawDb raw(folder.Db(), kPassword);
        return raw.Scalar(QStringLiteral("SELECT count(*) FROM PERSON WHERE ID = 2 AND SHIMEI = 'Suzuki'")) == u"1";
    }

    // After the moment completed: what it was for is in the file.
    void ExpectDone() const
    {
        RawDb raw(folder.Db(), kPassword);
        EXPECT_EQ(raw.Scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name IN ('PERSON', 'IDX_SHIMEI')")),
                  QStringLiteral("2"));
        if (m_moment == Moment::StoreRow) {
            EXPECT_EQ(raw.Scalar(QStringLiteral("SELECT group_concat(SHIMEI) FROM PERSON WHERE ID = 2")), QStringLiteral("Suzuki"));
        }
    }

    ProgramFolder folder;
    BoxAnswerer boxes;
    std::unique_ptr<TForm1> form;

private:
    // Keys to whatever has the focus then, as a keyboard sends them.
    void Key(Qt::Key key)
    {
        QWidget* w = QApplication::focusWidget();
        ASSERT_NE(w, nullptr);
        QTest::keyClick(w, key);
    }
    void Keys(const QString& text)
    {
        QWidget* w = QApplication::focusWidget();
        ASSERT_NE(w, nullptr);
        QTest::keyClicks(w, text);
    }
    void Type(const QString& id, const QString& name)
    {
        form->DBGrid1->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        Keys(id);
        Key(Qt::Key_Tab);
        Keys(name);
        Key(Qt::Key_Tab);
        Keys(QStringLiteral("Tokyo"));
    }
    Moment m_moment;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class IoFault : public ::testing::TestWithParam<FaultCase> {
protected:
    FaultVfs vfs;
};

TEST_P(IoFault, ShowsAMessageKeepsTheRowAndLeavesTheFileWhole)
{
    const FaultCase& c = GetParam();
    int total = 0;
    {
        Window run(c.moment);
        vfs.Count();
        run.Act();
        ASSERT_TRUE(run.boxes.Seen().empty()) << run.boxes.Seen().front().text.toStdString();
        total = vfs.Seen(c.op);
    }
    ASSERT_GT(total, 0) << "the moment makes no operation of this kind";

    for (const int nth : {1, (total + 1) / 2, total}) {
        SCOPED_TRACE("operation " + std::to_string(nth) + " of " + std::to_string(total));
        Window run(c.moment);
        if (c.diskFull) vfs.DiskFull(nth);
        else vfs.FailNth(c.op, nth);
        const int before = vfs.Faults();
        run.Act();
        vfs.Heal();
        EXPECT_GT(vfs.Faults(), before) << "the fault never came";
        const auto& seen = run.boxes.Seen();
        if (seen.empty()) {
            run.ExpectDone();  // the engine got over it
        } else {
            for (const SeenBox& b : seen) EXPECT_TRUE(HasJapanese(b.text)) << b.text.toStdString();
            EXPECT_TRUE(IsIoMessage(seen.front().text)) << seen.front().text.toStdString();
            // A fault after the row was stored (the press goes on to open
            // the file again) may close the grid; before, the row waits on it.
            if (c.moment == Moment::StoreRow && !run.RowStored()) {
                EXPECT_EQ(run.form->ADOQuery1->State(), dsInsert);
                EXPECT_EQ(run.Cell(0, 0), QStringLiteral("2"));
                EXPECT_EQ(run.Cell(0, 1), QStringLiteral("Suzuki"));
            }
        }
        run.ExpectSound();
        if (HasFailure()) return;

        // Healed, the same press completes.
        run.boxes.Clear();
        run.Press();
        for (const SeenBox& b : run.boxes.Seen()) ADD_FAILURE() << "after healing: " << b.text.toStdString();
        run.ExpectDone();
        run.ExpectSound();
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, IoFault, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
