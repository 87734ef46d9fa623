// A file's key kept in the session's keyring: a new process opens the file
// with it and derives nothing; it is the file's own key, listed to the user
// only, with a timeout; another file or another password never finds it; one
// that no longer opens its file is dropped and the password used; where the
// kernel refuses its key calls nothing is kept and files open as before.
// Every process here shares the test's own session keyring; keys are read,
// planted and timed out with the kernel's own keyctl tool.
#include "db/ConnectionString.h"
#include "db/sqlcipher/DerivedKeys.h"
#include "db/sqlcipher/Engine.h"
#include "support/OwnKeyring.h"
#include "support/PeerProcess.h"
#include "support/db_files.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

using jetdb::engine::Database;
using jetdb::engine::OpenMode;
namespace derived_keys = jetdb::engine::derived_keys;

const QString kPassword = QStringLiteral("Kk1-p'ass");
const QString kOtherPassword = QStringLiteral("Kk2-pass");
const QString kWrongPasswordText =
    QStringLiteral("パスワードが正しくないか、ファイルがほかの暗号化設定で作成されたか壊れています");

void ToolMakes(const QString& path, const QString& password)
{
    const CliResult r = RunSqlcipher(path, QStringLiteral("PRAGMA key=%1;\n"
                                                          "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255));\n"
                                                          "INSERT INTO PERSON VALUES (1, '一郎');\n")
                                               .arg(Quoted(password)));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
}

void ToolRekeys(const QString& path, const QString& from, const QString& to)
{
    const CliResult r =
        RunSqlcipher(path, QStringLiteral("PRAGMA key=%1;\nPRAGMA rekey=%2;\n").arg(Quoted(from), Quoted(to)));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
}

struct ToolRun {
    int exitCode = -1;
    QByteArray out;
};
ToolRun Keyctl(const QStringList& args, const QByteArray& input = {})
{
    QProcess p;
    p.start(QStringLiteral(JETDB_KEYCTL), args);
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(30000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput()};
}

// A key of the program's in the session's keyring.
struct Kept {
    QByteArray id;
    QByteArray description;
    unsigned permissions = 0;
};
std::vector<Kept> KeptKeys()
{
    std::vector<Kept> kept;
    for (const QByteArray& id : Keyctl({QStringLiteral("rlist"), QStringLiteral("@s")}).out.trimmed().split(' ')) {
        if (id.isEmpty()) continue;
        // type;uid;gid;perm;description
        const QList<QByteArray> f = Keyctl({QStringLiteral("rdescribe"), QString::fromLatin1(id)}).out.trimmed().split(';');
        if (f.size() >= 5 && f[0] == "user" && f[4].startsWith(jetdb::engine::kKeyringPrefix))
            kept.push_back({id, f[4], f[3].toUInt(nullptr, 16)});
    }
    return kept;
}

QByteArray Payload(const Kept& k) { return Keyctl({QStringLiteral("pipe"), QString::fromLatin1(k.id)}).out; }

// The key the engine derives for the file from `password`, derived here.
QByteArray FileKey(const QString& path, const QString& password)
{
    return Pbkdf2Sha512(password.toUtf8(), TestDir::ReadAll(path).left(16), 256000, 32);
}

// What a new process reports of one open: "opened <schema entries>" or
// "error <message>", and its derivations.
struct Reported {
    QString result;
    int derivations = -1;
};
Reported OpenInNewProcess(const QString& path, const QString& password, const QStringList& options = {})
{
    PeerProcess peer(options + QStringList{QStringLiteral("open"), path, password});
    Reported r;
    r.result = peer.NextLine();
    const QString derived = peer.NextLine();
    EXPECT_TRUE(derived.startsWith(QStringLiteral("derived "))) << derived.toStdString();
    r.derivations = derived.mid(8).toInt();
    peer.Finish();
    EXPECT_EQ(peer.ExitCode(), 0) << peer.Stderr().toStdString();
    return r;
}

void OpenHere(const QString& path, const QString& password)
{
    Database::Open(ConnectionProperties{QStringLiteral("Microsoft.Jet.OLEDB.4.0"), path, password}, OpenMode::ReadWrite);
}

class KeptKey : public ::testing::Test {
protected:
    void SetUp() override
    {
        DropKeptKeys();
        path = dir.Path(QStringLiteral("TEST.mdb"));
        ToolMakes(path, kPassword);
    }
    void TearDown() override { DropKeptKeys(); }

    // Opens the file here, so its key is kept, and returns that key.
    Kept KeepKey()
    {
        OpenHere(path, kPassword);
        derived_keys::Forget();  // what a restart forgets
        const std::vector<Kept> kept = KeptKeys();
        if (kept.size() != 1) {
            ADD_FAILURE() << kept.size() << " keys kept after one open";
            return {};
        }
        return kept.front();
    }

    TestDir dir;
    QString path;
};

TEST_F(KeptKey, NewProcessOpensWithTheFilesOwnKeyAndDerivesNothing)
{
    const int before = derived_keys::Derivations();
    const Kept k = KeepKey();
    EXPECT_EQ(derived_keys::Derivations(), before + 1);

    const QByteArray salt = TestDir::ReadAll(path).left(16);
    EXPECT_EQ(k.description, jetdb::engine::kKeyringPrefix + salt.toHex() + ':' +
                                 QMessageAuthenticationCode::hash(kPassword.toUtf8(), salt, QCryptographicHash::Sha256).toHex())
        << "not named by the file's salt and the password's HMAC under it";
    EXPECT_EQ(Payload(k), FileKey(path, kPassword)) << "the kept key is not the file's key";
    // Possessor: view, read, search, link, set its time; the user: view;
    // group and others nothing.
    EXPECT_EQ(k.permissions, 0x3b010000u);

    const Reported r = OpenInNewProcess(path, kPassword);
    EXPECT_EQ(r.result, QStringLiteral("opened 2"));
    EXPECT_EQ(r.derivations, 0) << "the new process derived the key again";
    EXPECT_EQ(KeptKeys().size(), 1u);
}

// The kernel lists the key's time left, in whole hours past the first.
TEST_F(KeptKey, ExpiresAfterItsTimeout)
{
    const Kept k = KeepKey();
    QByteArray left;
    QFile keys(QStringLiteral("/proc/keys"));
    ASSERT_TRUE(keys.open(QIODevice::ReadOnly));
    for (const QByteArray& line : keys.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        // serial flags usage timeout ...
        if (f.size() > 4 && f[0].toUInt(nullptr, 16) == k.id.toUInt()) left = f[3];
    }
    EXPECT_TRUE(left == "7h" || left == "8h") << "time left: " << left.toStdString();

    ASSERT_EQ(Keyctl({QStringLiteral("timeout"), QString::fromLatin1(k.id), QStringLiteral("1")}).exitCode, 0);
    const QDeadlineTimer deadline(30000);
    while (!KeptKeys().empty() && !deadline.hasExpired()) QThread::msleep(50);
    ASSERT_TRUE(KeptKeys().empty()) << "the key outlived its timeout";

    const Reported r = OpenInNewProcess(path, kPassword);
    EXPECT_EQ(r.result, QStringLiteral("opened 2"));
    EXPECT_EQ(r.derivations, 1);
    ASSERT_EQ(KeptKeys().size(), 1u) << "the key derived again is not kept";
    EXPECT_EQ(Payload(KeptKeys().front()), FileKey(path, kPassword));
}

// The command the README gives to drop every kept key.
TEST_F(KeptKey, DroppedByKeyctlPurge)
{
    KeepKey();
    const ToolRun purged = Keyctl({QStringLiteral("purge"), QStringLiteral("-p"), QStringLiteral("user"), QStringLiteral("jetdb:")});
    EXPECT_EQ(purged.exitCode, 0);
    EXPECT_TRUE(KeptKeys().empty());
    const Reported r = OpenInNewProcess(path, kPassword);
    EXPECT_EQ(r.result, QStringLiteral("opened 2"));
    EXPECT_EQ(r.derivations, 1);
}

// What changes once the key is kept, and what a new process then opens.
// The kept key opens none of these: were it used, the wrong password would
// open the file, and the other file would not.
struct OtherCase {
    const char* name;
    void (*change)(const QString& path);
    const QString& password;  // the new process's
    bool opens;
};
void PrintTo(const OtherCase& c, std::ostream* os) { *os << c.name; }

const OtherCase kOthers[] = {
    {"AnotherFileSamePassword", [](const QString& path) {
         ASSERT_TRUE(QFile::remove(path));
         ToolMakes(path, kPassword);
     }, kPassword, true},
    {"SameFileAnotherPassword", [](const QString& path) { ToolRekeys(path, kPassword, kOtherPassword); }, kOtherPassword,
     true},
    {"SameFileWrongPassword", [](const QString&) {}, kOtherPassword, false},
};

class NotFoundBy : public KeptKey, public ::testing::WithParamInterface<OtherCase> {};

TEST_P(NotFoundBy, NewProcess)
{
    const Kept k = KeepKey();
    const QByteArray key = Payload(k);
    GetParam().change(path);

    const Reported r = OpenInNewProcess(path, GetParam().password);
    if (GetParam().opens) {
        EXPECT_EQ(r.result, QStringLiteral("opened 2"));
        EXPECT_EQ(r.derivations, 1) << "opened without deriving: with a key kept for something else";
    } else {
        EXPECT_TRUE(r.result.endsWith(kWrongPasswordText)) << r.result.toStdString();
        EXPECT_EQ(r.derivations, 4) << "each generation derived from the password given";
    }
    // The first key stays as it was, under its name.
    const std::vector<Kept> kept = KeptKeys();
    bool first = false;
    for (const Kept& each : kept)
        if (each.description == k.description) first = Payload(each) == key;
    EXPECT_TRUE(first) << "the first key was changed or dropped";
    EXPECT_EQ(kept.size(), GetParam().opens ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NotFoundBy, ::testing::ValuesIn(kOthers),
                         [](const auto& row) { return std::string(row.param.name); });

// A kept key that no longer opens its file is dropped; the password opens it
// as it would without one. The tool changes the file's password (the salt
// stays, so the name still finds the old key), or a key is planted under the
// file's name.
struct FailCase {
    const char* name;
    void (*change)(const QString& path, const Kept& k);
    const QString& password;     // of the new process, and then of the next one
    const QString& opensWith;    // the password the file opens with afterwards
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

// The kept key is nobody's to rewrite: it goes, and another takes its name.
void Plant(const Kept& k, const QByteArray& bytes)
{
    ASSERT_EQ(Keyctl({QStringLiteral("unlink"), QString::fromLatin1(k.id), QStringLiteral("@s")}).exitCode, 0);
    ASSERT_EQ(Keyctl({QStringLiteral("padd"), QStringLiteral("user"), QString::fromLatin1(k.description),
                      QStringLiteral("@s")},
                     bytes)
                  .exitCode,
              0);
}

const FailCase kFails[] = {
    {"PasswordChangedByTheTool", [](const QString& path, const Kept&) { ToolRekeys(path, kPassword, kOtherPassword); },
     kPassword, kOtherPassword},
    {"WrongKeyPlanted", [](const QString&, const Kept& k) { Plant(k, QByteArray(32, '\x5a')); }, kPassword, kPassword},
    {"ShortKeyPlanted", [](const QString&, const Kept& k) { Plant(k, QByteArray(5, '\x5a')); }, kPassword, kPassword},
};

class DroppedWhen : public KeptKey, public ::testing::WithParamInterface<FailCase> {};

TEST_P(DroppedWhen, ItNoLongerOpensTheFile)
{
    const Kept k = KeepKey();
    GetParam().change(path, k);

    const Reported r = OpenInNewProcess(path, GetParam().password);
    const bool opens = GetParam().opensWith == GetParam().password;
    if (opens) {
        EXPECT_EQ(r.result, QStringLiteral("opened 2"));
        EXPECT_EQ(r.derivations, 1);
        ASSERT_EQ(KeptKeys().size(), 1u);
        EXPECT_EQ(Payload(KeptKeys().front()), FileKey(path, GetParam().password)) << "the bad key was kept";
    } else {
        // Exactly as without a kept key.
        EXPECT_TRUE(r.result.endsWith(kWrongPasswordText)) << r.result.toStdString();
        EXPECT_EQ(r.derivations, 4);
        EXPECT_TRUE(KeptKeys().empty()) << "the key that failed is still kept";
    }

    const Reported next = OpenInNewProcess(path, GetParam().opensWith);
    EXPECT_EQ(next.result, QStringLiteral("opened 2"));
    EXPECT_EQ(next.derivations, opens ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, DroppedWhen, ::testing::ValuesIn(kFails),
                         [](const auto& row) { return std::string(row.param.name); });

// A new file is made as before, then its key is kept.
TEST_F(KeptKey, NewFileKeptOnceMade)
{
    const QString made = dir.Path(QStringLiteral("NEW.mdb"));
    const int before = derived_keys::Derivations();
    CreateThroughCatalog(made, kPassword);
    EXPECT_EQ(derived_keys::Derivations(), before + 1);
    const std::vector<Kept> kept = KeptKeys();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(Payload(kept.front()), FileKey(made, kPassword));

    const Reported r = OpenInNewProcess(made, kPassword);
    EXPECT_EQ(r.result, QStringLiteral("opened 0"));
    EXPECT_EQ(r.derivations, 0);
}

// The tests' own files (support/db_files.h) come with their key kept as the
// program keeps it after an open, so that a test that is not about keys
// derives none: a new process opens such a file deriving nothing, and the
// program's own open of it keeps the same key under the same name with the
// same permissions.
TEST_F(KeptKey, TheTestsOwnFilesComeWithTheKeyAsTheProgramKeepsIt)
{
    const QString made = dir.Path(QStringLiteral("COPY.mdb"));
    CreateDatabase(made, kPassword);
    const std::vector<Kept> planted = KeptKeys();
    ASSERT_EQ(planted.size(), 1u);
    const QByteArray plantedKey = Payload(planted.front());
    const Reported r = OpenInNewProcess(made, kPassword);
    EXPECT_EQ(r.result, QStringLiteral("opened 0"));
    EXPECT_EQ(r.derivations, 0);

    DropKeptKeys();
    OpenHere(made, kPassword);
    const std::vector<Kept> kept = KeptKeys();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(planted.front().description, kept.front().description);
    EXPECT_EQ(planted.front().permissions, kept.front().permissions);
    EXPECT_EQ(plantedKey, Payload(kept.front()));
}

// The kernel refuses the key calls as where there are no keyrings, or
// refuses only a new key, as when the user's quota is spent.
struct NoKeyringCase {
    const char* name;
    const char* fails;  // --keyring-fails
};
void PrintTo(const NoKeyringCase& c, std::ostream* os) { *os << c.name; }

const std::string kEnosys = std::to_string(ENOSYS), kEperm = std::to_string(EPERM), kEacces = std::to_string(EACCES),
                  kEdquot = std::to_string(EDQUOT) + ":add_key";
const NoKeyringCase kNoKeyrings[] = {
    {"KernelWithoutKeys", kEnosys.c_str()},
    {"ContainerForbids", kEperm.c_str()},
    {"AccessDenied", kEacces.c_str()},
    {"QuotaSpent", kEdquot.c_str()},
};

class WithoutKeyring : public KeptKey, public ::testing::WithParamInterface<NoKeyringCase> {};

TEST_P(WithoutKeyring, FilesOpenAsBeforeAndNothingIsKept)
{
    const QStringList fails{QStringLiteral("--keyring-fails"), QString::fromLatin1(GetParam().fails)};
    for (int start = 0; start < 2; ++start) {
        const Reported r = OpenInNewProcess(path, kPassword, fails);
        EXPECT_EQ(r.result, QStringLiteral("opened 2")) << "start " << start;
        EXPECT_EQ(r.derivations, 1) << "start " << start;
    }
    const Reported wrong = OpenInNewProcess(path, kOtherPassword, fails);
    EXPECT_TRUE(wrong.result.endsWith(kWrongPasswordText)) << wrong.result.toStdString();
    EXPECT_TRUE(KeptKeys().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, WithoutKeyring, ::testing::ValuesIn(kNoKeyrings),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
