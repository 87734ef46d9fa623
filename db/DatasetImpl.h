#pragma once
// The dataset's own state, shared by its two halves: Dataset.cpp (fields,
// moves, edits) and DatasetKeys.cpp (the row keys and how they are read).

#include "db/ADODB.h"
#include "db/BackgroundCount.h"
#include "db/EditRecord.h"
#include "db/Keyset.h"
#include "db/Seam.h"
#include "db/Undo.h"

#include <QCache>
#include <QElapsedTimer>
#include <QObject>
#include <memory>
#include <vector>

// How far the keys are known.
enum class KeysState {
    Settled,    // the table's keys, as far as this dataset knows
    Counting,   // the first keys only; a worker reads every key, the rows after them guessed from the range
    Rereading,  // settled; a worker reads them again after others changed the table
    Rechecking, // settled; a worker reads which of the keys others changed are there
};

struct TADOQuery::Impl {
    std::unique_ptr<jetdb::seam::Table> source;  // the engine's side; none while closed
    const jetdb::seam::Shape& Shape() const { return source->Layout(); }
    bool Keyset() const { return source && Shape().keyset; }

    // A keyset's row keys in the engine's order; otherwise the indexes of
    // the rows the engine read whole.
    jetdb::data::Keyset keys;

    // Fetched rows, bounded; QCache drops the least recently used first.
    // An empty row stands for one deleted behind the dataset's back.
    QCache<qint64, jetdb::data::Row> cache{TADOQuery::kCacheRows};
    QElapsedTimer fetchFailed;  // since the last failed fetch, if it failed

    jetdb::data::EditRecord record;
    jetdb::data::UndoList undo;  // what this dataset stored since it opened

    // --- the keys' state: changed by TADOQuery::SetKeysState only ---
    KeysState state = KeysState::Settled;
    // A worker's result arrives through it. Declared before the worker, so
    // the worker is stopped and joined before it goes: a count ending while
    // the dataset closes would otherwise post its result to a destroyed
    // object, which Qt then delivers to whatever took its place.
    QObject context;
    std::unique_ptr<jetdb::data::BackgroundCount> worker;  // Counting and Rereading
    // While Counting: where the first keys end, the engine's stamp when
    // they were read, the rows guessed after them, and the keys this
    // dataset wrote since, so that the worker's keys never count them twice.
    qint64 headLast = 0;
    QByteArray headStamp;
    int tailGuess = 0;
    std::vector<qint64> written;
    // While Counting, once the end was asked for: the last keys, read at
    // once, so the last rows show before every key is read. They stand
    // after the guessed rows; where exactly, the count tells.
    std::vector<qint64> tail;
    int TailAt() const { return keys.size() + tailGuess - static_cast<int>(tail.size()); }
    bool InTail(int rec) const { return !tail.empty() && rec >= TailAt() && rec < keys.size() + tailGuess; }
    // The key at a record's position, or -1 while only the count can tell.
    qint64 KeyAt(int rec) const
    {
        if (rec >= 0 && rec < keys.size()) return keys[rec];
        return InTail(rec) ? tail[static_cast<size_t>(rec - TailAt())] : -1;
    }
    bool wrote = false;   // written through this dataset since the keys a worker reads were read
    bool stale = false;   // others changed the table since the keys were read
    // Keys others changed since, ascending, to look at again; with `stale`
    // every key is read again instead. `asked` those a worker reads now.
    std::vector<qint64> recheck, asked;
    // Set while the keys are exactly the engine's at this stamp: nothing
    // written through this dataset since. Handed back to the engine at Close.
    QByteArray pristine;
    bool unannounced = false;  // settled, data sources not yet told

    // Before anything is written through this dataset.
    void Writing()
    {
        pristine.clear();
        wrote = true;
    }

    void Remember(qint64 key, jetdb::data::Row values) { cache.insert(key, new jetdb::data::Row(std::move(values))); }
    void Forget(qint64 key) { cache.remove(key); }
    const jetdb::data::Row* Cached(qint64 key) const { return cache.object(key); }

    // Reads a block of records from `rec` (or up to it, see FetchBlock) into
    // the cache: `blockRows` of them, a screen's while one is being filled.
    void FetchBlock(int rec);
    int blockRows = TADOQuery::kFetchBlock;
};
