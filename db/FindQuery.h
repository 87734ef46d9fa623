#pragma once
// What a find looks for, and where, in the dataset's order (ascending row
// keys), whichever engine answers it.

#include <QString>
#include <QtGlobal>
#include <optional>

namespace jetdb::data {

enum class FindHow { Prefix, Contains, Whole };

// What to find. Text is compared as stored, letter case included; an
// integer column is compared as its digits. NULL never matches.
struct FindQuery {
    QString table;   // as the schema names it
    QString column;
    bool integer = false;  // an integer column
    FindHow how = FindHow::Prefix;
    QString text;    // not empty
};

// The keys looked at: forward, those above `after` up to `until`; backward,
// those below `after` down to `until`. An empty bound is no bound.
struct KeyRange {
    bool forward = true;
    std::optional<qint64> after;
    std::optional<qint64> until;
};

// What a find found: the key of the matching row, or none.
struct Found {
    std::optional<qint64> key;
};

}  // namespace jetdb::data
