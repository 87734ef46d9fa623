// Runs the figures and prints one line per figure: the program, the engine's
// baseline and their ratio. Google Benchmark's own report goes to stderr.
//
//   JETDB_BENCH_ROWS=1000,100000   table sizes (default 10000,1000000,4000000)
//   JETDB_BENCH_DATA=dir           generated files (default: data/ beside the binary)
//   JETDB_BENCH_REPETITIONS=3      repetitions of each timing: the median, and their spread (max − min)

#include "bench/Figures.h"
#include "bench/PersonFile.h"
#include "support/OwnKeyring.h"
#include "ui/TApplication.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

namespace {

// What each figure must meet: at most `ratio` × its baseline, or at most
// `absolute` in its unit, at every size from `fromRows` on.
struct Target {
    const char* figure;
    const char* unit;
    double ratio;     // 0: none
    double absolute;  // 0: none
    int fromRows;
};
constexpr Target kTargets[] = {
    {"press-to-grid", "ms", 1.05, 0, 0},     // baseline: open, key, first screen, one paint; no count
    {"press-after-delete", "ms", 1.2, 0, 0}, // the same with a row deleted
    {"second-press", "ms", 1.2, 0, 0},       // baseline: open with the raw key, first screen, one paint
    {"restart-press", "ms", 1.2, 0, 0},      // a new process, the key kept; baseline: a new process opens with the raw key, paints one screen of rows, titles, rows' header and bar
    {"press-plain", "ms", 1.5, 0, 0},        // a new window, a file without a password; baseline: open, first screen, one paint
    {"memory-wiping", "ms", 0, 0, 0},        // second-press with the engine's wiping on; baseline: with it off, as the program runs
    {"memory-wiping-write", "ms", 0, 0, 0},  // the same for row-write
    {"scroll-exact", "ms", 0, 0, 0},         // beside the engine's open, key and count
    {"jump-to-last", "ms", 1.2, 0, 0},       // from a fresh window; baseline: the last screen of rows read, one paint of them with the cell editor, the rows' header and the bar
    {"close-during-count", "ms", 0, 16, 0},  // at once: one frame; baseline: the whole count
    {"press-during-count", "ms", 0, 0, 0},   // beside second-press's baseline
    {"screen-paint", "ms", 0, 0, 0},         // no target: the floor of every figure that paints
    {"row-write", "ms", 1.15, 0, 0},         // baseline: the engine's single-row transaction, where the row is still as read
    {"row-append", "ms", 1.3, 0, 0},
    {"find-name-prefix", "ms", 1.2, 0, 4000000},  // baseline: the same prefix through IDX_SHIMEI, then one screen read there
    {"find-name-prefix-lookup", "ms", 1.2, 0, 4000000},  // the same without moving the grid; baseline: the lookup alone
    {"find-folded-prefix", "ms", 0, 0, 0},   // no target: the table read, beside the indexed lookup of the prefix as stored
    {"leave-to-painted", "ms", 0, 16, 0},    // one frame
    {"server-screen", "ms", 1.2, 0, 0},      // baseline: on a kept connection, SELECT ... ORDER BY id LIMIT one screen
    {"server-row-write", "ms", 1.3, 0, 0},   // baseline: a one-row UPDATE where the row is still as read, in its own transaction
    {"csv-export", "ms", 1.5, 0, 4000000},   // baseline: the sqlcipher tool's .mode csv of the table
    {"csv-import", "ms", 1.5, 0, 1000000},   // baseline: the tool's .import
    {"paste", "ms", 1.5, 0, 0},              // 10,000 rows; baseline: the same rows' prepared INSERT in one transaction
    {"backup", "ms", 2.0, 0, 1000000},       // copy, check, rename; baseline: the tool's sqlcipher_export
    {"backup-peak", "MiB", 0, 100, 1000000}, // the window's peak resident memory over a backup
    {"memory", "B/row", 0, 4, 1000000},      // beyond the bounded caches; baseline: the values' bytes
    {"memory-sparse", "B/row", 0, 1, 1000000},
};

// "<figure>/<side>/<rows>", the name a figure's benchmark runs under.
std::string Key(const std::string& figure, const char* side, const std::string& rows)
{
    std::string key = figure;
    key.append("/").append(side).append("/").append(rows);
    return key;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) {
                m_errors[r.run_name.function_name + '/' + r.run_name.args] = r.error_message;
                continue;
            }
            // The median is the figure; "spread", the repetitions' max − min, says how far to trust it.
            const bool aggregate = r.run_type == Run::RT_Aggregate;
            if (aggregate && r.aggregate_name != "median" && r.aggregate_name != "spread") continue;
            auto& into = aggregate && r.aggregate_name == "spread" ? m_spreads : m_values;
            const auto c = r.counters.find("bytes_per_row");
            const double value = c != r.counters.end()
                                     ? static_cast<double>(c->second)
                                     : r.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
            into[r.run_name.function_name + '/' + r.run_name.args] = value;
            // Every timed figure times its baseline in the same loop and reports it as a counter.
            const std::string& name = r.run_name.function_name;
            const auto b = r.counters.find("baseline_ms");
            if (b != r.counters.end())
                into[Key(name.substr(0, name.rfind('/')), "engine", r.run_name.args)] = static_cast<double>(b->second);
            // A row write also times the way to the screen showing it stored.
            const auto painted = r.counters.find("painted_ms");
            if (painted != r.counters.end())
                into[Key("leave-to-painted", "program", r.run_name.args)] = static_cast<double>(painted->second);
            // Figures a run reports beside its own.
            struct Beside {
                const char* counter;
                const char* figure;
                const char* side;
            };
            static const Beside kBeside[] = {{"peak_mib", "backup-peak", "program"},
                                             {"wiping_press_ms", "memory-wiping", "program"},
                                             {"unwiped_press_ms", "memory-wiping", "engine"},
                                             {"wiping_write_ms", "memory-wiping-write", "program"},
                                             {"unwiped_write_ms", "memory-wiping-write", "engine"}};
            for (const Beside& beside : kBeside)
                if (const auto c2 = r.counters.find(beside.counter); c2 != r.counters.end())
                    into[Key(beside.figure, beside.side, r.run_name.args)] = static_cast<double>(c2->second);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const Target& t : kTargets) {
            for (const int rows : m_rows) {
                const std::string program = Key(t.figure, "program", std::to_string(rows));
                const std::string engine = Key(t.figure, "engine", std::to_string(rows));
                const auto p = m_values.find(program), e = m_values.find(engine);
                if (p == m_values.end() || (t.ratio > 0 && e == m_values.end())) {
                    for (const std::string& key : {program, engine})
                        if (m_errors.count(key))
                            std::printf("%-18s %9d rows  failed: %s\n", t.figure, rows, m_errors[key].c_str());
                    continue;
                }
                char baseline[96] = "baseline          —                ratio      —";
                double ratio = 0;
                if (e != m_values.end()) {
                    ratio = e->second > 0 ? p->second / e->second : 0;
                    std::snprintf(baseline, sizeof baseline, "baseline %10.3f %-5s %s ratio %6.2f", e->second, t.unit,
                                  Spread(engine).c_str(), ratio);
                }
                char verdict[64] = "";
                if (rows >= t.fromRows && t.ratio > 0)
                    std::snprintf(verdict, sizeof verdict, "  target ≤ %.2f× %s", t.ratio, ratio <= t.ratio ? "met" : "MISSED");
                else if (rows >= t.fromRows && t.absolute > 0)
                    std::snprintf(verdict, sizeof verdict, "  target ≤ %g %s %s", t.absolute, t.unit,
                                  p->second <= t.absolute ? "met" : "MISSED");
                std::printf("%-18s %9d rows  %10.3f %-5s %s %s%s\n", t.figure, rows, p->second, t.unit,
                            Spread(program).c_str(), baseline, verdict);
            }
        }
        std::fflush(stdout);
    }

    std::vector<int> m_rows;

private:
    // "±<max − min>" of the repetitions, blank where there is one run.
    std::string Spread(const std::string& key) const
    {
        const auto s = m_spreads.find(key);
        char text[32] = "          ";
        if (s != m_spreads.end()) std::snprintf(text, sizeof text, "±%-8.3f", s->second);
        return text;
    }

    std::map<std::string, double> m_values;
    std::map<std::string, double> m_spreads;
    std::map<std::string, std::string> m_errors;
};

std::vector<int> Sizes()
{
    std::vector<int> rows;
    const QString text = qEnvironmentVariable("JETDB_BENCH_ROWS", QStringLiteral("10000,1000000,4000000"));
    for (const QString& part : text.split(u',', Qt::SkipEmptyParts)) rows.push_back(part.trimmed().toInt());
    return rows;
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // restart-press's processes share the benchmark's keyring; the
    // benchmark keeps to a keyring of its own.
    const bool restartChild = argc > 1 && std::strcmp(argv[1], "--restart-child") == 0;
    if (!restartChild) JoinOwnKeyring();
    // The program reads its password from the user's settings file: give it
    // a settings directory of its own holding the benchmark files' key.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    const QString settings = config.path() + QStringLiteral("/jetdb/jetdb.ini");
    QSettings(settings, QSettings::IniFormat).setValue(QStringLiteral("DatabasePassword"), bench::kPassword);
    QFile::setPermissions(settings, QFileDevice::ReadOwner | QFileDevice::WriteOwner);  // else a warning box

    benchmark::Initialize(&argc, argv);
    // The run memory-wiping starts: the engine's wiping on before anything.
    const bool wiping = qEnvironmentVariableIsSet("JETDB_BENCH_WIPING");
    if (wiping && !bench::TurnOnEngineWiping()) {
        std::fprintf(stderr, "jetdb_bench: the engine did not turn its wiping on\n");
        return 1;
    }
    TApplication app(argc, argv);
    app.Initialize();
    if (restartChild) return bench::RestartChild(argc, argv);

    bench::Config c;
    c.dataDir = qEnvironmentVariable("JETDB_BENCH_DATA", QCoreApplication::applicationDirPath() + QStringLiteral("/data"));
    c.rows = Sizes();
    c.repetitions = qEnvironmentVariableIntValue("JETDB_BENCH_REPETITIONS");
    if (c.repetitions <= 0) c.repetitions = 3;
    try {
        bench::RegisterFigures(c);
        // Its warm-up press ran the program's setting: once on, it stays on.
        if (wiping && !bench::EngineWipes()) throw std::runtime_error("the engine's wiping went off");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jetdb_bench: %s\n", e.what());
        return 1;
    }

    RatioReporter reporter;
    reporter.m_rows = c.rows;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
