// What a server's setting turns into before any connection is tried: TLS
// by default beyond this machine, the password only where the string has
// none, and a string libpq cannot read refused without being echoed.

#include "db/DBError.h"
#include "db/postgres/Server.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>

using jetdb::pg::Target;
using jetdb::pg::TargetOf;

namespace {

// Looks one option up by name among the pairs TargetOf built. A missing option comes back as
// nullopt, so a test can tell "not passed at all" from "passed with an empty value".
std::optional<QByteArray> Option(const Target& t, const char* key)
{
    std::optional<QByteArray> found;
    // The loop has no early exit, so when a key is listed twice the later value is returned.
    for (const auto& [k, v] : t.options)
        if (k == key) found = v;
    return found;
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores; the last two fields may be left out and are then
// null.
struct SslCase {
    const char* name;
    const char* setting;
    const char* sslmode;  // what the connection is made with; null: libpq's default
    const char* environment = nullptr;  // "NAME=value", set while the case runs
    const char* service = nullptr;      // the service file's text, named by PGSERVICEFILE
};
// GoogleTest finds this by the argument's namespace, so it must stay beside SslCase; without it a
// failing row is printed as raw bytes.
void PrintTo(const SslCase& c, std::ostream* os) { *os << c.name; }

class Tls : public ::testing::TestWithParam<SslCase> {};

// An environment variable set for the case, and put back after it.
class EnvironmentVariable {
public:
    // The old state is read in the initialiser list, before the body overwrites the variable.
    // Whether it was set is kept apart from its value, because qgetenv alone does not clearly tell
    // an unset variable from an empty one.
    EnvironmentVariable(const QByteArray& name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name.constData())), m_was(qgetenv(name.constData()))
    {
        qputenv(name.constData(), value);
    }
    ~EnvironmentVariable()
    {
        // A variable that was absent is removed again rather than left empty, so later cases start
        // from the same environment.
        if (m_had) qputenv(m_name.constData(), m_was);
        else qunsetenv(m_name.constData());
    }

private:
    QByteArray m_name;
    bool m_had;
    QByteArray m_was;
};

TEST_P(Tls, IsRequiredAndCheckedForAServerElsewhereUnlessTheSettingSays)
{
    // Two holders, as one row needs both: ServiceFileNamedByPGSERVICE sets PGSERVICE and
    // PGSERVICEFILE together. Being optionals filled by emplace, they restore the environment
    // once, also when an ASSERT leaves the test early.
    std::optional<EnvironmentVariable> variable, serviceFile;
    if (const char* env = GetParam().environment) {
        const QByteArray pair(env);
        // Splits at the first equals sign: "PGHOST=db.example.org" gives the name PGHOST and the
        // value db.example.org.
        variable.emplace(pair.left(pair.indexOf('=')), pair.mid(pair.indexOf('=') + 1));
    }
    QTemporaryDir dir;
    if (GetParam().service) {
        QFile file(dir.filePath(QStringLiteral("pg_service.conf")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(GetParam().service);
        // Closing flushes QFile's buffer; the text must be on disk before TargetOf looks the
        // service up.
        file.close();
        serviceFile.emplace("PGSERVICEFILE", QFile::encodeName(file.fileName()));
    }
    // Must come after the environment is prepared, since several rows name their host only there
    // or in the service file.
    const Target t = TargetOf(QString::fromUtf8(GetParam().setting), QStringLiteral("pw"));
    const std::optional<QByteArray> mode = Option(t, "sslmode");
    if (GetParam().sslmode) {
        ASSERT_TRUE(mode.has_value());
        EXPECT_EQ(*mode, QByteArray(GetParam().sslmode));
    } else {
        // The streamed text is evaluated only when the check fails, which is when mode has a
        // value, so the dereference never meets an empty optional.
        EXPECT_FALSE(mode.has_value()) << mode->constData();
    }
}

// The rows fix what counts as elsewhere: one remote host in a list is enough, hostaddr outweighs a
// loopback host name, and 127.office-server.example is a name, not a loopback address. In
// ServiceFileWeakensOnPurpose null means that no sslmode is passed, which leaves the file's own
// value in force.
INSTANTIATE_TEST_SUITE_P(
    Setting, Tls,
    ::testing::Values(SslCase{"HostName", "host=db.example.org dbname=office user=clerk", "verify-full"},
                      SslCase{"Uri", "postgresql://clerk@db.example.org:5433/office", "verify-full"},
                      SslCase{"Address", "hostaddr=192.0.2.10 dbname=office", "verify-full"},
                      SslCase{"OneOfSeveralHostsElsewhere", "host=localhost,db.example.org dbname=office", "verify-full"},
                      SslCase{"WeakenedOnPurpose", "host=db.example.org sslmode=require", "require"},
                      SslCase{"Localhost", "host=localhost dbname=office", nullptr},
                      SslCase{"Loopback", "hostaddr=127.0.0.1 dbname=office", nullptr},
                      SslCase{"Socket", "host=/run/postgresql dbname=office", nullptr},
                      SslCase{"SocketUri", "postgresql:///office", nullptr},
                      SslCase{"NameThatBeginsLikeALoopbackAddress", "host=127.office-server.example dbname=office", "verify-full"},
                      SslCase{"LoopbackNameForAnAddressElsewhere", "host=localhost hostaddr=192.0.2.10 dbname=office", "verify-full"},
                      SslCase{"HostFromPGHOST", "dbname=office", "verify-full", "PGHOST=db.example.org"},
                      SslCase{"AddressFromPGHOSTADDR", "dbname=office", "verify-full", "PGHOSTADDR=192.0.2.10"},
                      SslCase{"LoopbackFromPGHOSTADDR", "dbname=office", nullptr, "PGHOSTADDR=127.0.0.1"},
                      SslCase{"HostFromAServiceFile", "service=office", "verify-full", nullptr,
                              "[office]\nhost=db.example.org\ndbname=office\n"},
                      SslCase{"ServiceFileNamedByPGSERVICE", "dbname=office", "verify-full", "PGSERVICE=office",
                              "[office]\nhostaddr=192.0.2.10\n"},
                      SslCase{"ServiceFileWeakensOnPurpose", "service=office", nullptr, nullptr,
                              "[office]\nhost=db.example.org\nsslmode=require\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ServerSetting, ThePasswordSettingIsUsedOnlyWhenTheStringCarriesNone)
{
    // The expected bytes are UTF-8, so this also checks how a password outside ASCII is encoded.
    EXPECT_EQ(Option(TargetOf(QStringLiteral("host=/tmp dbname=x"), QStringLiteral("設定の秘密")), "password"),
              QByteArray("設定の秘密"));
    EXPECT_EQ(Option(TargetOf(QStringLiteral("host=/tmp password=inline"), QStringLiteral("設定の秘密")), "password"),
              QByteArray("inline"));
    // With no password from either source the key is left out altogether.
    EXPECT_FALSE(Option(TargetOf(QStringLiteral("host=/tmp"), QString()), "password").has_value());
    // The program always speaks UTF-8, whatever the string asks.
    EXPECT_EQ(Option(TargetOf(QStringLiteral("host=/tmp client_encoding=SJIS"), QString()), "client_encoding"), QByteArray("UTF8"));
}

// A server that goes away without a word is noticed by TCP itself, unless
// the setting chose its own values.
TEST(ServerSetting, KeepalivesAndTheUserTimeoutAreSetUnlessTheSettingSetsThem)
{
    const Target plain = TargetOf(QStringLiteral("host=db.example.org dbname=office"), QString());
    EXPECT_EQ(Option(plain, "keepalives"), QByteArray("1"));
    EXPECT_EQ(Option(plain, "keepalives_idle"), QByteArray("30"));
    // libpq takes this one in milliseconds but keepalives_idle in seconds, so 30000 and 30 are the
    // same half minute.
    EXPECT_EQ(Option(plain, "tcp_user_timeout"), QByteArray("30000"));
    const Target own = TargetOf(QStringLiteral("host=db.example.org keepalives_idle=5 tcp_user_timeout=1000"), QString());
    EXPECT_EQ(Option(own, "keepalives_idle"), QByteArray("5"));
    EXPECT_EQ(Option(own, "tcp_user_timeout"), QByteArray("1000"));
    // Defaults are filled in key by key: a setting that chooses its own idle time and user timeout
    // still gets the default count of 3.
    EXPECT_EQ(Option(own, "keepalives_count"), QByteArray("3"));
}

TEST(ServerSetting, AStringLibpqCannotReadIsRefusedWithoutEchoingIt)
{
    // Three ways to be unreadable: a quote never closed, a word without an equals sign, and a URI
    // with a parameter libpq does not know. Each carries a password that the message could repeat.
    for (const QString& bad : {QStringLiteral("host=db password='sec ret"), QStringLiteral("password=secret nonsense"),
                               QStringLiteral("postgresql://u:secret@db:notaport/x?bogus=1")}) {
        try {
            TargetOf(bad, QString());
            ADD_FAILURE() << "accepted: " << bad.toStdString();
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Cause(), DbCause::BadConnectionString);
            EXPECT_FALSE(e.Message().contains(QStringLiteral("secret"))) << e.Message().toStdString();
            // The first string's password has a space in it, so the search for "secret" above
            // would miss it.
            EXPECT_FALSE(e.Message().contains(QStringLiteral("sec ret")));
            EXPECT_TRUE(e.Message().contains(QStringLiteral("DatabaseServer")));
        }
    }
}

TEST(ServerSetting, TheKeptStringHoldsNoPassword)
{
    const QString kept = jetdb::pg::WithoutPassword(QStringLiteral("postgresql://clerk:秘密@db.example.org/office?sslmode=verify-full"));
    EXPECT_FALSE(kept.contains(QStringLiteral("秘密"))) << kept.toStdString();
    // An empty result would pass the check above, so these make sure the rest of the setting
    // survives. The URI comes back in keyword='value' form, hence the quotes.
    EXPECT_TRUE(kept.contains(QStringLiteral("host='db.example.org'"))) << kept.toStdString();
    EXPECT_TRUE(kept.contains(QStringLiteral("sslmode='verify-full'")));
}

}  // namespace
