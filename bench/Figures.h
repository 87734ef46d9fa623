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

}  // namespace bench
