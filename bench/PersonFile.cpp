/*
 * Builds the encrypted PERSON databases the benchmarks run on, derives their keys and wraps the
 * bare engine connection. Row text comes from hashing the ID into fixed word lists, so the same ID
 * gives the same name and address in each run. The dense file is created through the program's
 * database layer, then filled through Raw in one transaction; the sparse file is a copy of it with
 * rows deleted. Both are worked on under a ".partial" name and renamed last, so a file under its
 * final name is complete and can be reused. Engine errors surface as exceptions through Check.
 */
#include "bench/PersonFile.h"

#include "db/ADODB.h"
#include "db/ADOX_TLB.h"

#include <QDir>
#include <QFile>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdexcept>
#include <string_view>

namespace bench {

namespace {

// Common surnames and given names, and real places down to the town.
constexpr std::string_view kSurnames[] = {
    "佐藤", "鈴木", "高橋", "田中", "伊藤", "渡辺", "山本", "中村", "小林", "加藤",
    "吉田", "山田", "佐々木", "山口", "松本", "井上", "木村", "林", "斎藤", "清水",
    "山崎", "森", "池田", "橋本", "阿部", "石川", "山下", "中島", "石井", "小川",
    "前田", "岡田", "長谷川", "藤田", "後藤", "近藤", "村上", "遠藤", "青木", "坂本",
    "斉藤", "福田", "太田", "西村", "藤井", "金子", "岡本", "藤原", "中野", "三浦",
    "原田", "中川", "松田", "竹内", "小野", "田村", "中山", "和田", "石田", "森田",
};
constexpr std::string_view kGivenNames[] = {
    "翔太", "蓮", "大翔", "陽翔", "悠真", "湊", "健太", "大輔", "拓也", "直樹",
    "誠", "浩二", "隆", "和也", "達也", "翼", "颯太", "樹", "優斗", "一郎",
    "陽菜", "結衣", "葵", "さくら", "美咲", "愛", "陽子", "恵子", "由美子", "直美",
    "真由美", "裕子", "明美", "久美子", "彩", "七海", "芽依", "凛", "結菜", "花子",
    "こころ", "ひなた", "あかり", "みゆき", "えみ", "さおり", "ゆうき", "はるか", "まい", "ともみ",
};
// AddressOf picks a town with a fixed modulus of 4, so each place must fill all four slots; an
// empty one would yield addresses without a town.
struct Place {
    std::string_view city;
    std::string_view towns[4];
};
constexpr Place kPlaces[] = {
    {"北海道札幌市中央区", {"大通西", "北一条西", "南三条東", "宮の森"}},
    {"宮城県仙台市青葉区", {"一番町", "国分町", "本町", "錦町"}},
    {"埼玉県さいたま市浦和区", {"高砂", "常盤", "岸町", "仲町"}},
    {"千葉県千葉市中央区", {"富士見", "中央", "新町", "栄町"}},
    {"東京都千代田区", {"丸の内", "神田神保町", "九段南", "麹町"}},
    {"東京都新宿区", {"西新宿", "歌舞伎町", "高田馬場", "神楽坂"}},
    {"東京都世田谷区", {"三軒茶屋", "桜丘", "成城", "下北沢"}},
    {"東京都練馬区", {"豊玉北", "石神井町", "大泉学園町", "光が丘"}},
    {"神奈川県横浜市中区", {"山下町", "元町", "本牧町", "日本大通"}},
    {"神奈川県川崎市中原区", {"小杉町", "新丸子町", "木月", "今井南町"}},
    {"新潟県新潟市中央区", {"古町通", "万代", "東大通", "白山浦"}},
    {"静岡県静岡市葵区", {"紺屋町", "呉服町", "追手町", "鷹匠"}},
    {"愛知県名古屋市中区", {"栄", "錦", "丸の内", "大須"}},
    {"京都府京都市左京区", {"下鴨泉川町", "岡崎最勝寺町", "北白川", "吉田本町"}},
    {"大阪府大阪市北区", {"梅田", "中之島", "天神橋", "曽根崎"}},
    {"大阪府堺市堺区", {"南瓦町", "大仙町", "中之町", "戎島町"}},
    {"兵庫県神戸市中央区", {"三宮町", "元町通", "北野町", "港島"}},
    {"広島県広島市中区", {"紙屋町", "八丁堀", "大手町", "本通"}},
    {"福岡県福岡市博多区", {"博多駅前", "中洲", "祇園町", "住吉"}},
    {"沖縄県那覇市", {"久茂地", "牧志", "泉崎", "おもろまち"}},
};
constexpr std::string_view kBuildings[] = {"コーポ桜", "メゾン青葉", "ハイツ松風", "グランドパレス", "サンライズマンション"};

// Takes the length from the array type, so a list can grow without a second number to update.
// Growing or reordering one still changes the generated rows, which calls for a new kFormat.
template <class T, size_t N>
constexpr size_t Count(const T (&)[N]) { return N; }

// Scrambles the bits so that neighbouring IDs give unrelated values, and callers can take
// independent picks from different bit ranges of one result. Unsigned arithmetic wraps by
// definition, so the outcome is the same on each platform.
uint64_t Mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Bumped whenever the rows or the file format change, so a stale cached
// file is not reused. 2: SQLCipher 4 files.
constexpr int kFormat = 2;

}  // namespace

void Check(sqlite3* db, int rc, const char* what)
{
    // ROW and DONE are the normal results of sqlite3_step, so they pass as well. The message is
    // the handle's latest, so call this before anything else uses the connection.
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

std::string NameOf(int id)
{
    const uint64_t h = Mix(static_cast<uint64_t>(id));
    std::string s(kSurnames[h % Count(kSurnames)]);
    // An ideographic space, three bytes in UTF-8, separates surname and given name.
    s += "\u3000";
    s += kGivenNames[(h >> 16) % Count(kGivenNames)];
    return s;
}

std::string AddressOf(int id)
{
    // The XOR gives the address a different hash from the name's; otherwise a surname would tend
    // to go with certain cities.
    const uint64_t h = Mix(static_cast<uint64_t>(id) ^ 0x5bd1e995u);
    const Place& p = kPlaces[h % Count(kPlaces)];
    std::string s(p.city);
    s += p.towns[(h >> 8) % 4];
    s += std::to_string(1 + (h >> 12) % 9) + "丁目";
    s += std::to_string(1 + (h >> 16) % 40) + "番";
    s += std::to_string(1 + (h >> 24) % 30) + "号";
    // About one address in three gets a building, which varies the row length. The room is floor,
    // "0", door: floor 3 and door 5 give 305, floor 12 and door 8 give 1208.
    if ((h >> 32) % 3 == 0) {
        s += ' ';
        s += kBuildings[(h >> 36) % Count(kBuildings)];
        s += std::to_string(1 + (h >> 40) % 12) + "0" + std::to_string(1 + (h >> 44) % 8) + "号室";
    }
    return s;
}

double DataBytesPerRow(int rows)
{
    // A sample is exact enough and keeps this quick for a million rows.
    const int step = std::max(1, rows / 10000);
    // For 1,000,000 rows the step is 100, giving 10,000 samples (IDs 1, 101, 201 and so on); below
    // 20,000 rows the step is 1 and each row counts. With no rows the result is 0.
    std::size_t bytes = 0;
    int n = 0;
    for (int id = 1; id <= rows; id += step, ++n) bytes += 4 + NameOf(id).size() + AddressOf(id).size();
    return n ? static_cast<double>(bytes) / n : 0;
}

Raw::Raw(const QString& path, const QString& keyText)
{
    const QByteArray native = QFile::encodeName(path);
    // Without the CREATE flag a missing file is an error instead of a new empty database.
    const int rc = sqlite3_open_v2(native.constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        // The message belongs to the handle, so it is copied before the close. The close is needed
        // here because a constructor that throws never gets its destructor run.
        const std::string why = sqlite3_errmsg(m_db);
        sqlite3_close(m_db);
        throw std::runtime_error("cannot open " + native.toStdString() + ": " + why);
    }
    const QByteArray key = keyText.toUtf8();
    if (key.isEmpty()) return;  // a file without a password, which the engine refuses to key with nothing
    // sqlite3_key does not test the key against the file; a wrong one shows up only at the first
    // statement that reads it.
    Check(m_db, sqlite3_key(m_db, key.constData(), static_cast<int>(key.size())), "sqlite3_key");
}

Raw::~Raw() { sqlite3_close_v2(m_db); }

void Raw::Exec(const char* sql) { Check(m_db, sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr), sql); }

// Gives 0 when the query returns no row, so a caller can't tell that from a stored 0.
int64_t Raw::Int(const char* sql)
{
    sqlite3_stmt* st = nullptr;
    Check(m_db, sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr), sql);
    const int rc = sqlite3_step(st);
    const int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    // Finalized before the check, so the statement is released even when Check throws.
    sqlite3_finalize(st);
    Check(m_db, rc, sql);
    return v;
}

QString PersonFile(const QString& cacheDir, int rows)
{
    QDir().mkpath(cacheDir);
    const QString path = QStringLiteral("%1/person-%2-v%3.mdb").arg(cacheDir).arg(rows).arg(kFormat);
    if (QFile::exists(path)) return path;
    const QString partial = path + QStringLiteral(".partial");
    // Clears what an interrupted run left behind, as the tables could not be created in it again.
    QFile::remove(partial);

    {
        // The program's own statements through the layer: the same schema,
        // CHECK constraints and index as a file the button made.
        const QString connection = QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=%1;"
                                                  "Jet OLEDB:Database Password=%2")
                                       .arg(partial, kPassword);
        std::unique_ptr<TADOConnection> c = ADOX_TLB::CoCatalog::Create()->Create(connection);
        c->Execute(QStringLiteral("CREATE TABLE PERSON \r\n( \r\n ID      INT CONSTRAINT IDX_NO PRIMARY KEY, \r\n"
                                  " SHIMEI  VARCHAR, \r\n ADDRESS VARCHAR \r\n) \r\n"));
        c->Execute(QStringLiteral("CREATE INDEX IDX_SHIMEI ON PERSON \r\n (SHIMEI) \r\n"));
    }

    {
        Raw raw(partial, kPassword);
        raw.Exec("PRAGMA cache_size = -262144");  // 256 MiB: the index inserts stay in memory
        // Durability is given up for speed: a crash here costs only the partial file, which the
        // next call discards.
        raw.Exec("PRAGMA synchronous = OFF");
        raw.Exec("PRAGMA journal_mode = MEMORY");
        // One transaction for all rows; otherwise each INSERT would commit on its own.
        raw.Exec("BEGIN");
        sqlite3_stmt* st = nullptr;
        Check(raw.db(), sqlite3_prepare_v2(raw.db(), "INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (?1, ?2, ?3)", -1, &st, nullptr),
              "prepare INSERT");
        for (int id = 1; id <= rows; ++id) {
            const std::string name = NameOf(id), address = AddressOf(id);
            sqlite3_bind_int(st, 1, id);
            // SQLITE_STATIC makes the engine read the strings in place, without a copy. They
            // outlive the step below, and the next round binds new ones before stepping again.
            sqlite3_bind_text(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
            sqlite3_bind_text(st, 3, address.data(), static_cast<int>(address.size()), SQLITE_STATIC);
            const int rc = sqlite3_step(st);
            if (rc != SQLITE_DONE) {
                sqlite3_finalize(st);
                Check(raw.db(), rc, "INSERT");
            }
            // A stepped statement must be reset before it accepts new bindings.
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        raw.Exec("COMMIT");
        if (raw.Int("SELECT count(*) FROM PERSON") != rows) throw std::runtime_error("row count differs after generation");
    }
    // Runs after the block above has closed the connection. QFile::rename does not overwrite, so a
    // file that has appeared under the final name meanwhile makes this throw.
    if (!QFile::rename(partial, path)) throw std::runtime_error("cannot rename the generated file");
    return path;
}

QString SparsePersonFile(const QString& cacheDir, int rows)
{
    const QString dense = PersonFile(cacheDir, rows);
    const QString path = QStringLiteral("%1/person-%2-sparse-v%3.mdb").arg(cacheDir).arg(rows).arg(kFormat);
    if (QFile::exists(path)) return path;
    const QString partial = path + QStringLiteral(".partial");
    QFile::remove(partial);
    if (!QFile::copy(dense, partial)) throw std::runtime_error("cannot copy the generated file");
    {
        Raw raw(partial, kPassword);
        raw.Exec("PRAGMA cache_size = -262144");
        raw.Exec("PRAGMA synchronous = OFF");
        raw.Exec("PRAGMA journal_mode = MEMORY");
        raw.Exec("DELETE FROM PERSON WHERE ID % 2 = 0");
        // Odd IDs remain: of 5 rows, 2 and 4 go and 5 - 2 = 3 stay.
        if (raw.Int("SELECT count(*) FROM PERSON") != rows - rows / 2) throw std::runtime_error("row count differs after the delete");
    }
    if (!QFile::rename(partial, path)) throw std::runtime_error("cannot rename the generated file");
    return path;
}

QString RawKeyOf(const QString& path, const QString& password)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    // The engine keeps the file's random salt in its first 16 bytes, so the key differs between
    // files with the same password.
    const QByteArray salt = f.read(16);
    const QByteArray pass = password.toUtf8();
    unsigned char key[32];
    // The length is tested first, so a file shorter than 16 bytes throws before the derivation
    // reads the salt.
    if (salt.size() != 16 ||
        PKCS5_PBKDF2_HMAC(pass.constData(), static_cast<int>(pass.size()), reinterpret_cast<const unsigned char*>(salt.constData()),
                          16, 256000, EVP_sha512(), sizeof key, key) != 1)
        throw std::runtime_error("cannot derive the key of " + path.toStdString());
    // 64 hex digits of key, then 32 of salt. Given in this form, the engine uses the key directly
    // and skips the 256000 rounds.
    const QByteArray hex = QByteArray(reinterpret_cast<const char*>(key), sizeof key).toHex() + salt.toHex();
    return QStringLiteral("x'%1'").arg(QString::fromLatin1(hex));
}

}  // namespace bench
