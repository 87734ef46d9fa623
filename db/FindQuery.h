#pragma once
// What a find looks for, and where, in the dataset's order (ascending row
// keys), whichever engine answers it.

#include <QString>
#include <QtGlobal>
#include <optional>
#include <vector>

namespace jetdb::data {

enum class FindHow { Prefix, Contains, Whole };

// How loosely text compares; the default compares as stored. Both sides
// are folded before they are compared (see text::Folded).
struct FindFold {
    bool width = false;          // full-width and half-width alike (NFKC): ＡＢＣ = ABC, ﾔﾏﾀﾞ = ヤマダ
    bool kana = false;           // hiragana and katakana alike: すずき = スズキ
    bool caseSensitive = true;   // off: letter case ignored (case folding)
    bool Exact() const { return !width && !kana && caseSensitive; }
};

struct FindColumn {
    QString name;
    bool integer = false;  // compared as its digits
};

// What to find. Text is compared as stored unless `fold` says otherwise;
// an integer column is compared as its digits. NULL never matches.
struct FindQuery {
    QString table;   // as the schema names it
    QString column;
    bool integer = false;  // an integer column
    FindHow how = FindHow::Prefix;
    QString text;    // not empty
    FindFold fold;
    // Looked in too, after `column`: a row matches when any of them does.
    std::vector<FindColumn> others;
};

// The keys looked at: forward, those above `after` up to `until`; backward,
// those below `after` down to `until`. An empty bound is no bound.
struct KeyRange {
    bool forward = true;
    std::optional<qint64> after;
    std::optional<qint64> until;
};

// What a find found: the key of the matching row, or none; and which
// column matched first: 0 for the query's `column`, i for others[i - 1].
struct Found {
    std::optional<qint64> key;
    int column = 0;
};

}  // namespace jetdb::data
