#pragma once
// Finding the next row whose column matches a text, in the dataset's order
// (ascending row keys): through an index on the window's connection when one
// answers the question, else by reading the table on a worker with its own
// connection, stoppable and counting the rows it has read.

#include "db/ConnectionString.h"
#include "db/FindQuery.h"
#include "db/Worker.h"
#include "db/sqlcipher/Engine.h"

#include <QString>
#include <atomic>
#include <stop_token>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace jetdb::data {


// The statements of finds, kept prepared on one connection (preparing costs
// more than a find through the index) and the index answers already asked.
// Must go before the connection closes.
class FindStatements {
public:
    // What the statement of a find through the index depends on; found by
    // this rather than by its text, which would be built for every F3.
    struct Shape {
        QString table;
        QString column;
        bool forward = true;
        bool after = false;  // bounded by ?3
        bool until = false;  // bounded by ?4
        bool operator==(const Shape&) const = default;
    };
    struct Kept {
        Shape shape;
        engine::Statement statement;
        QString boundText;  // what ?1 holds: binding text again costs an allocation
    };
    // Ready to run again, its bindings kept; prepared from sql(shape) the
    // first time.
    Kept& Get(engine::Database& db, const Shape& shape, QString (*sql)(const Shape&));
    // Whether the index answers finds in q's column, once asked; names are
    // compared with letter case ignored, as the engine compares them.
    std::optional<bool>& IndexedCache(const FindQuery& q);

private:
    struct Known {
        QString table;
        QString column;
        std::optional<bool> indexed;
    };
    std::vector<std::unique_ptr<Kept>> m_kept;
    std::deque<Known> m_indexed;  // its references stay as it grows
};

// Whether an index lets the engine find `q` by reading only the matches:
// a prefix of one text column, compared as stored, that an index with the
// engine's own ordering begins with.
bool Indexed(engine::Database& db, const FindQuery& q, FindStatements* kept = nullptr);

// The first key in `range` whose row matches, nearest `after` first; none
// when no row does. Reads through the index when Indexed(q), else the table
// in blocks, adding each block's rows to `read` and ending the statement
// as soon as `stop` is requested (then the result is none); `column` gets
// which of the query's columns matched (see Found). A folded find adds its
// SQL function to `db`. Throws EDatabaseError on failure.
std::optional<qint64> FindKey(engine::Database& db, const FindQuery& q, const KeyRange& range,
                              std::stop_token stop = {}, std::atomic<qint64>* read = nullptr,
                              FindStatements* kept = nullptr, int* column = nullptr);

// One FindKey on a worker with its own read-only connection to the file of
// `props`, its progress the rows read. `done` runs on the worker once the
// result is ready, never after a stop.
std::unique_ptr<Worker<Found>> FindOnWorker(ConnectionProperties props, FindQuery q, KeyRange range,
                                            std::function<void()> done);

}  // namespace jetdb::data
