#pragma once
// What a field of the dataset holds: its type from the declared column, and
// the value it stores from what was typed.

#include "db/ADODB.h"

#include <QString>
#include <QVariant>

namespace jetdb::data {

struct FieldType {
    TFieldType type = ftUnknown;
    int size = 0;  // characters of a text type, else 0
};

// The field type of a declared column type ("INT", "VARCHAR(40)", ...).
FieldType TypeFromDecl(const QString& decl);

// The value field `f` will hold for `v` as typed: an integer field takes
// 32-bit integers (text of digits included, full-width ones too), a text field text of at most
// Size() characters with no control character and no half character.
// Empty text is NULL. Throws EDatabaseError (DbCause::InvalidValue, action
// "行を保存できません") naming the field and the value.
QVariant Convert(const TField& f, const QVariant& v);

// What a field of `type` holds for `v` as a file or the clipboard gives it,
// on any thread: as Convert, the message naming the field `title`, but a
// quoted field keeps its tabs and line breaks, and an empty text stays an
// empty text (only an invalid `v` is NULL).
QVariant ConvertGiven(const FieldType& type, const QString& title, const QVariant& v);

}  // namespace jetdb::data
