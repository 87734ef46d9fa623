#pragma once

#include <QString>
#include <vector>

namespace bench {

struct Config {
    QString dataDir;        // generated files and the sites the figures run in
    std::vector<int> rows;  // table sizes
    int repetitions = 3;
};

// Makes the warm-up press and registers every figure for every size. Each
// figure is a pair of benchmarks, "<figure>/program/<rows>" and
// "<figure>/engine/<rows>".
void RegisterFigures(const Config& config);

// Turns the engine's wiping of freed memory on for the process, before any
// figure; false when the engine did not take it.
bool TurnOnEngineWiping();
// Whether it is on.
bool EngineWipes();

// Rows of the grid's first screen, as measured at the warm-up.
int ScreenRows();

// A process restart-press starts: argv is "--restart-child <fresh|kept|engine>
// <site> <screen rows>". Shows the window, times one press (or the engine's
// open with the raw key read from its input, first screen and one paint) and
// prints "seconds <s> derived <key derivations>" or "error <text>".
int RestartChild(int argc, char** argv);

}  // namespace bench
