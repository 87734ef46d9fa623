#pragma once
// A table's keys read on a worker with a connection of its own, while the
// window shows the first ones.

#include "db/Keyset.h"
#include "db/Worker.h"

#include <QByteArray>

namespace jetdb::data {

struct KeysRead {
    Keyset keys;       // ascending
    QByteArray stamp;  // the engine's state they are the keys of; empty when it cannot tell
};

using BackgroundCount = Worker<KeysRead>;

}  // namespace jetdb::data
