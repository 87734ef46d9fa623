#pragma once
// What a crash leaves beside a database file (a hot rollback journal, a WAL)
// is played into the file by the engine at the first read. This checks,
// before the engine may do so, that the file would come out of it whole and
// readable with the key, on a private copy, so that a companion file from
// another database never overwrites this one.

#include "db/Engine.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace jetdb::engine::recovery {

// One open of a file by the caller's open sequence, after its first read.
struct Trial {
    std::unique_ptr<Database> db;  // may be set also on failure
    int rc = 0;                    // the first failing code, or 0
    Generation generation = Generation::Current;
};
// Opens the native file name with the caller's key, read-write. With
// `failAsOpen`, a failure throws the message a failed open of the real file
// would give (a wrong password, say); without, it is returned.
using Opener = std::function<Trial(const QByteArray& file, bool failAsOpen)>;

// When `path` has a companion the engine would play back, recovers a copy
// of the file with it in a temporary folder and checks the result; returns
// the generation the key reads, or nothing when there is no companion.
// Throws EDatabaseError naming the companion when the recovered copy would
// not be sound, and the opener's own error when the key does not read the
// file itself. The file and its companions are only read.
std::optional<Generation> Vet(const QString& path, const Opener& open);

}  // namespace jetdb::engine::recovery
