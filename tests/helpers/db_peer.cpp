// Another process on the same database file, for the tests of crashes and of
// two instances. It goes through the data-access layer (or the real window)
// and reports on stdout, one line per event, flushed, so that a test that
// kills it knows exactly what had been done.
//
//   db_peer write <db> <password> <firstId> <seed>
//       Appends rows firstId, firstId+1, ... and now and then edits an
//       earlier one; prints "posted <id>" or "updated <id> <revision>"
//       after each Post returns. Runs until killed.
//   db_peer press [crash|dump]
//       Makes the program's window in the working directory and presses its
//       button; message boxes are printed as "box <text>" and answered.
//       Prints "done <statements>" and exits, or with "crash" dies of a
//       segmentation fault with the connection still open, or with "dump"
//       prints "dumpable <0|1>", allows itself a core file of any size and
//       aborts with the connection still open.
//   db_peer serve <db> <password>
//       Reads commands from stdin, one per line, arguments separated by tabs,
//       and answers each with one line "ok [result]" or "error <message>":
//       open, rows, edit <row> <field> <value>, append <id> <name> <address>,
//       post, cancel, delete <row>, state, begin, commit, rollback,
//       exec <sql>, close, quit.
//   db_peer spill <db> <password> <rows>
//       In one transaction with a tiny page cache, inserts rows until pages
//       reach the file, prints "spilled" and waits to be killed.
//   db_peer open <db> <password>
//       Opens the file through the engine, as a new start of the program
//       does, counts its schema's entries and prints "opened <entries>" or
//       "error <message>", then "derived <key derivations>".
//
// Option (first argument): --pause-at <n> stops before the n-th statement
// the engine runs in this process, prints "paused <n> <statement>" and waits
// to be killed. --keyring-fails <errno>[:add_key] makes the kernel's key
// calls (or add_key alone) fail with that errno in this process, as a kernel
// or container without keyrings does, or exits with 3 when it cannot.

#include "app/Unit1.h"
#include "db/ADODB.h"
#include "db/ConnectionString.h"
#include "db/Seam.h"
#include "db/sqlcipher/Engine.h"
#include "helpers/peer_rows.h"
#include "support/JetConnection.h"
#include "ui/TApplication.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <sqlite3.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

int g_pauseAt = 0;
QByteArray g_pauseOn;  // or before the first statement that begins so
int g_statements = 0;

void Say(const QString& line)
{
    QString one = line;
    one.replace(u'\n', u' ');
    std::fputs(one.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int OnTrace(unsigned type, void*, void* stmt, void*)
{
    if (type != SQLITE_TRACE_STMT) return 0;
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (++g_statements == g_pauseAt || (!g_pauseOn.isEmpty() && sql && QByteArray(sql).startsWith(g_pauseOn))) {
        Say(QStringLiteral("paused %1 %2").arg(g_statements).arg(QString::fromUtf8(sql ? sql : "").left(60)));
        for (;;) ::pause();
    }
    return 0;
}

// Runs for every connection the process opens, before it is used.
int WatchConnection(sqlite3* db, const char**, const void*)
{
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, OnTrace, nullptr);
    return SQLITE_OK;
}

void OpenPerson(TADOConnection& connection, TADOQuery& query, const QString& db, const QString& password)
{
    connection.SetConnectionString(JetConnectionString(db, password));
    connection.SetMode(cmReadWrite);
    connection.SetLoginPrompt(false);
    connection.Open();
    query.SetConnection(&connection);
    query.SQL().Clear();
    query.SQL().Add(QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON "));
    query.Open();
}

int Write(const QString& db, const QString& password, int firstId, unsigned seed)
{
    TADOConnection connection;
    TADOQuery query;
    OpenPerson(connection, query, db, password);
    std::mt19937 random(seed);
    for (int id = firstId;; ++id) {
        query.Append();
        query.FieldByName(QStringLiteral("ID")).SetValue(id);
        query.FieldByName(QStringLiteral("SHIMEI")).SetAsString(peer::NameOf(id));
        query.FieldByName(QStringLiteral("ADDRESS")).SetAsString(peer::AddressOf(id, 0));
        query.Post();
        Say(QStringLiteral("posted %1").arg(id));
        if (random() % 2 == 0) {
            query.MoveToRow(static_cast<int>(random() % static_cast<unsigned>(query.RecordCount())));
            const int edited = query.FieldByName(QStringLiteral("ID")).Value().toInt();
            const int revision = peer::RevisionOf(edited, query.FieldByName(QStringLiteral("ADDRESS")).AsString()) + 1;
            query.Edit();
            query.FieldByName(QStringLiteral("ADDRESS")).SetAsString(peer::AddressOf(edited, revision));
            query.Post();
            Say(QStringLiteral("updated %1 %2").arg(edited).arg(revision));
        }
    }
}

int Spill(const QString& db, const QString& password, int rows)
{
    TADOConnection connection;
    TADOQuery query;
    OpenPerson(connection, query, db, password);
    TADOQuery command;
    command.SetConnection(&connection);
    command.SQL().Add(QStringLiteral("PRAGMA cache_size = 2"));
    command.ExecSQL();
    connection.BeginTrans();
    for (int id = 1; id <= rows; ++id) {
        query.Append();
        query.FieldByName(QStringLiteral("ID")).SetValue(100000 + id);
        query.FieldByName(QStringLiteral("SHIMEI")).SetAsString(peer::NameOf(id));
        query.FieldByName(QStringLiteral("ADDRESS")).SetAsString(peer::AddressOf(id, 0));
        query.Post();
    }
    Say(QStringLiteral("spilled"));
    for (;;) ::pause();
}

// A backup of `db` to `target` a few pages in, its copy being written; then
// waits to be killed.
int BackupThenWait(const QString& db, const QString& password, const QString& target)
{
    TADOConnection connection;
    TADOQuery query;
    OpenPerson(connection, query, db, password);
    const std::unique_ptr<jetdb::seam::Copy> copy = connection.Link().Backup(target);
    copy->Step(8);
    Say(QStringLiteral("copying %1").arg(copy->PagesCopied()));
    for (;;) ::pause();
}

// Answers every message box the window opens, after printing its text.
void AnswerBoxes(QTimer& timer)
{
    QObject::connect(&timer, &QTimer::timeout, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        Say(QStringLiteral("box ") + box->text());
        box->done(QMessageBox::Ok);
    });
    timer.start(5);
}

enum class Crash { None, Segfault, Dump };

int Press(int argc, char** argv, Crash crash)
{
    TApplication application(argc, argv);
    application.Initialize();
    QTimer boxes;
    AnswerBoxes(boxes);
    TForm1 form;
    form.show();
    DispatchEvent([&] { form.btnCreateClick(&form); });
    Say(QStringLiteral("done %1").arg(g_statements));
    Say(QStringLiteral("shown %1").arg(form.ADOQuery1->Active() ? 1 : 0));
    if (crash == Crash::Segfault) std::raise(SIGSEGV);
    if (crash == Crash::Dump) {
        Say(QStringLiteral("dumpable %1").arg(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)));
        rlimit limit {};
        ::getrlimit(RLIMIT_CORE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_CORE, &limit);
        std::abort();
    }
    return 0;
}

QString RowText(TADOQuery& query, int row)
{
    QStringList values;
    for (int f = 0; f < query.FieldCount(); ++f) {
        const QVariant v = query.DisplayValue(row, f);
        values << (v.isValid() ? v.toString() : QStringLiteral("NULL"));
    }
    return values.join(u'|');
}

int Serve(const QString& db, const QString& password)
{
    TADOConnection connection;
    TADOQuery query;
    TADOQuery command;
    std::string line;
    while (std::getline(std::cin, line)) {
        const QStringList args = QString::fromStdString(line).split(u'\t');
        const QString& verb = args.at(0);
        const auto arg = [&](int i) { return i < args.size() ? args.at(i) : QString(); };
        QString result;
        try {
            if (verb == u"open") {
                OpenPerson(connection, query, db, password);
                command.SetConnection(&connection);
                result = QString::number(query.RecordCount());
            } else if (verb == u"rows") {
                QStringList rows;
                for (int r = 0; r < query.DisplayRowCount(); ++r) rows << RowText(query, r);
                result = rows.join(u';');
            } else if (verb == u"edit") {
                if (query.State() == dsBrowse) {
                    query.MoveToRow(arg(1).toInt());
                    query.Edit();
                }
                query.FieldByName(arg(2)).SetAsString(arg(3));
            } else if (verb == u"append") {
                query.Append();
                query.FieldByName(QStringLiteral("ID")).SetAsString(arg(1));
                query.FieldByName(QStringLiteral("SHIMEI")).SetAsString(arg(2));
                query.FieldByName(QStringLiteral("ADDRESS")).SetAsString(arg(3));
            } else if (verb == u"post") {
                query.Post();
            } else if (verb == u"cancel") {
                query.Cancel();
            } else if (verb == u"delete") {
                query.MoveToRow(arg(1).toInt());
                query.Delete();
            } else if (verb == u"state") {
                result = QString::number(query.State());
            } else if (verb == u"begin") {
                connection.BeginTrans();
            } else if (verb == u"commit") {
                connection.CommitTrans();
            } else if (verb == u"rollback") {
                connection.RollbackTrans();
            } else if (verb == u"exec") {
                command.SQL().Clear();
                command.SQL().Add(arg(1));
                command.ExecSQL();
            } else if (verb == u"close") {
                connection.Close();
            } else if (verb == u"quit") {
                Say(QStringLiteral("ok"));
                return 0;
            } else {
                Say(QStringLiteral("error unknown command ") + verb);
                continue;
            }
            Say(result.isEmpty() ? QStringLiteral("ok") : QStringLiteral("ok ") + result);
        } catch (const EDatabaseError& e) {
            Say(QStringLiteral("error ") + e.Message());
        }
    }
    return 0;
}

int OpenOnce(const QString& db, const QString& password)
{
    const ConnectionProperties props{QStringLiteral("Microsoft.Jet.OLEDB.4.0"), db, password};
    try {
        const std::unique_ptr<jetdb::engine::Database> opened =
            jetdb::engine::Database::Open(props, jetdb::engine::OpenMode::ReadWrite);
        jetdb::engine::Statement st = opened->Prepare(QStringLiteral("SELECT count(*) FROM sqlite_master"), {});
        st.Step();
        Say(QStringLiteral("opened %1").arg(st.Column(0).toInt()));
    } catch (const EDatabaseError& e) {
        Say(QStringLiteral("error ") + e.Message());
    }
    Say(QStringLiteral("derived %1").arg(jetdb::engine::derived_keys::Derivations()));
    return 0;
}

// A seccomp filter answering the key calls with `err` (add_key alone with
// `addOnly`); checked by a call that must now fail so.
bool FailKeyCalls(int err, bool addOnly)
{
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this processor"
#endif
    const unsigned short others = addOnly ? 0 : 2;  // how many of keyctl and request_key fail too
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_add_key, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_keyctl, static_cast<unsigned char>(others), 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_request_key, static_cast<unsigned char>(others ? 1 : 0), 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return false;
    errno = 0;
    const long added = ::syscall(__NR_add_key, "user", "db_peer:probe", "x", 1, -2 /* the process's own keyring */);
    return added == -1 && errno == err;
}

int Usage()
{
    std::fputs("usage: db_peer [--pause-at n | --pause-on sql | --keyring-fails errno[:add_key]] write|press|serve|spill|backup|open ...\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--pause-at") {
        g_pauseAt = std::atoi(argv[2]);
        first = 3;
    } else if (argc > 2 && std::string(argv[1]) == "--pause-on") {
        g_pauseOn = argv[2];
        first = 3;
    } else if (argc > 2 && std::string(argv[1]) == "--keyring-fails") {
        const std::string how = argv[2];
        const int err = std::atoi(how.c_str());
        if (err <= 0 || !FailKeyCalls(err, how.ends_with(":add_key"))) return 3;
        first = 3;
    }
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(WatchConnection));
    jetdb::engine::SetLockWaitMs(qEnvironmentVariableIntValue(kLockWaitEnv));
    if (argc <= first) return Usage();
    const std::string mode = argv[first];
    const auto text = [&](int i) { return i < argc ? QString::fromLocal8Bit(argv[i]) : QString(); };
    try {
        if (mode == "write" && argc == first + 5)
            return Write(text(first + 1), text(first + 2), text(first + 3).toInt(), text(first + 4).toUInt());
        if (mode == "press")
            return Press(argc, argv,
                         text(first + 1) == u"crash"  ? Crash::Segfault
                         : text(first + 1) == u"dump" ? Crash::Dump
                                                      : Crash::None);
        if (mode == "serve" && argc == first + 3) return Serve(text(first + 1), text(first + 2));
        if (mode == "backup" && argc == first + 4) return BackupThenWait(text(first + 1), text(first + 2), text(first + 3));
        if (mode == "open" && argc == first + 3) return OpenOnce(text(first + 1), text(first + 2));
        if (mode == "spill" && argc == first + 4) return Spill(text(first + 1), text(first + 2), text(first + 3).toInt());
    } catch (const EDatabaseError& e) {
        Say(QStringLiteral("error ") + e.Message());
        return 1;
    }
    return Usage();
}
