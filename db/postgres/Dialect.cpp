#include "db/postgres/Dialect.h"

#include "db/Actions.h"
#include "db/DBError.h"
#include "db/postgres/TypeOids.h"

namespace jetdb::seam {

using sql::Closing;
using sql::IsSymbol;

namespace {

// A column definition's type in the server's words, from `i` (the word
// after the column's name); `i` is left after what it replaced.
QString ServerType(const std::vector<sql::Token>& t, size_t& i, size_t end)
{
    if (i >= end || t[i].kind != sql::Token::Word) return {};
    const QString base = t[i].text.toUpper();
    const bool sized = i + 1 < end && IsSymbol(t[i + 1], '(');
    if (base == u"INT" || base == u"INTEGER" || base == u"LONG") {
        ++i;
        return QStringLiteral("integer");
    }
    if (base == u"VARCHAR" || base == u"TEXT" || base == u"CHAR" || base == u"NVARCHAR" || base == u"NCHAR") {
        ++i;
        return sized ? QStringLiteral("varchar") : QStringLiteral("varchar(%1)").arg(sql::kDefaultTextSize);
    }
    return {};
}

QString Spelled(const std::vector<sql::Token>& t, size_t from, size_t to)
{
    QStringList out;
    for (size_t i = from; i < to; ++i) out << sql::Spelled(t[i]);
    return out.join(u' ');
}

// A name as the statement wrote it, with `suffix` added, spelt the same way.
QString NameWith(const sql::Token& name, const QString& suffix)
{
    sql::Token t = name;
    t.text += suffix;
    return sql::Spelled(t);
}

// Rows others change announce themselves on the table's channel once their
// transaction commits.
QString Announcing(const sql::Token& table)
{
    const QString function = NameWith(table, QStringLiteral("_jetdb_changes"));
    return QStringLiteral(";\n") + AnnouncingFunction(function) + QStringLiteral(";\n") + AnnouncingTriggers(function, sql::Spelled(table));
}

}  // namespace

// Runs with the writer's rights, which reading what its own statement
// changed needs no more of, and with a search path of its own, so that no
// schema the writer may create in lends it a function of the same name.
// Each statement names its rows' keys, up to as many as the payload holds;
// with more, or without one integer key, the payload is empty and every
// key is read again. A statement that changed no row tells nothing. The key
// is found when the trigger runs, so a renamed or another key column keeps
// working; its rows are read by name from their JSON form, which keeps the
// statements static, planned once (EXECUTE would plan each write's anew).
QString AnnouncingFunction(const QString& function)
{
    return QStringLiteral(
               "CREATE OR REPLACE FUNCTION %1() RETURNS trigger LANGUAGE plpgsql SECURITY INVOKER "
               "SET search_path = pg_catalog, pg_temp AS $jetdb$\n"
               "DECLARE\n"
               "  key name;\n"
               "  added bigint[];\n"
               "  removed bigint[];\n"
               "  payload text := '';\n"
               "BEGIN\n"
               "  SELECT a.attname INTO key FROM pg_index i\n"
               "    JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0]\n"
               "    WHERE i.indrelid = TG_RELID AND i.indisprimary AND i.indnatts = 1\n"
               "      AND a.atttypid IN ('int2'::regtype, 'int4'::regtype, 'int8'::regtype);\n"
               "  IF key IS NOT NULL AND TG_OP <> 'TRUNCATE' THEN\n"
               "    IF TG_OP <> 'DELETE' THEN\n"
               "      SELECT array_agg((to_jsonb(n) ->> key)::bigint) INTO added FROM (SELECT * FROM jetdb_new LIMIT %3) n;\n"
               "    END IF;\n"
               "    IF TG_OP <> 'INSERT' THEN\n"
               "      SELECT array_agg((to_jsonb(o) ->> key)::bigint) INTO removed FROM (SELECT * FROM jetdb_old LIMIT %3) o;\n"
               "    END IF;\n"
               "    IF coalesce(cardinality(added), 0) + coalesce(cardinality(removed), 0) = 0 THEN\n"
               "      RETURN NULL;\n"
               "    END IF;\n"
               "    IF coalesce(cardinality(added), 0) < %3 AND coalesce(cardinality(removed), 0) < %3 THEN\n"
               "      payload := '1 ' || lower(left(TG_OP, 1)) || ' ' ||\n"
               "        array_to_string(ARRAY(SELECT DISTINCT k FROM unnest(coalesce(added, '{}') || coalesce(removed, '{}')) k ORDER BY k), ' ');\n"
               "      IF octet_length(payload) >= 8000 THEN\n"
               "        payload := '';\n"
               "      END IF;\n"
               "    END IF;\n"
               "  END IF;\n"
               "  PERFORM pg_notify('%2' || TG_RELID::text, payload);\n"
               "  RETURN NULL;\n"
               "END\n"
               "$jetdb$")
        .arg(function, QLatin1String(kChannelPrefix), QString::number(kMostAnnouncedKeys + 1));
}

// Transition tables are only for a trigger of one event.
QString AnnouncingTriggers(const QString& function, const QString& table)
{
    return QStringLiteral(
               "CREATE TRIGGER jetdb_inserts AFTER INSERT ON %2 REFERENCING NEW TABLE AS jetdb_new "
               "FOR EACH STATEMENT EXECUTE FUNCTION %1();\n"
               "CREATE TRIGGER jetdb_updates AFTER UPDATE ON %2 REFERENCING OLD TABLE AS jetdb_old NEW TABLE AS jetdb_new "
               "FOR EACH STATEMENT EXECUTE FUNCTION %1();\n"
               "CREATE TRIGGER jetdb_deletes AFTER DELETE ON %2 REFERENCING OLD TABLE AS jetdb_old "
               "FOR EACH STATEMENT EXECUTE FUNCTION %1();\n"
               "CREATE TRIGGER jetdb_truncates AFTER TRUNCATE ON %2 FOR EACH STATEMENT EXECUTE FUNCTION %1()")
        .arg(function, table);
}

QString ServerStatement(const QString& text)
{
    const std::vector<sql::Token> t = sql::Tokenize(text);
    if (!sql::IsCreateTable(t)) return Spelled(t, 0, t.size());
    size_t name = t[1].Is("TABLE") ? 2 : 3;
    if (name + 2 < t.size() && t[name].Is("IF") && t[name + 1].Is("NOT") && t[name + 2].Is("EXISTS")) name += 3;
    if (name >= t.size()) return Spelled(t, 0, t.size());
    size_t open = name + 1;
    if (open + 1 < t.size() && IsSymbol(t[open], '.')) {
        open += 2;  // a schema-qualified name: the table is the last part
        name += 2;
    }
    if (open >= t.size() || !IsSymbol(t[open], '(')) return Spelled(t, 0, t.size());
    const size_t close = Closing(t, open);
    if (close == std::string::npos)
        throw EDatabaseError(action::ExecSql(), DbCause::Syntax, QStringLiteral("括弧が閉じていません"));

    QStringList out;
    out << Spelled(t, 0, open + 1);
    // Each column definition: its name, then its type.
    size_t start = open + 1;
    int depth = 0;
    for (size_t i = open + 1; i <= close; ++i) {
        if (i < close && IsSymbol(t[i], '(')) ++depth;
        else if (i < close && IsSymbol(t[i], ')')) --depth;
        if (i != close && !(depth == 0 && IsSymbol(t[i], ','))) continue;
        QStringList column;
        size_t k = start;
        const bool constraint = k < i && (t[k].Is("CONSTRAINT") || t[k].Is("PRIMARY") || t[k].Is("UNIQUE") ||
                                          t[k].Is("CHECK") || t[k].Is("FOREIGN"));
        if (!constraint && k < i) {
            column << sql::Spelled(t[k++]);
            if (const QString type = ServerType(t, k, i); !type.isEmpty()) column << type;
        }
        column << Spelled(t, k, i);
        out << column.join(u' ') + (i == close ? QString() : QStringLiteral(","));
        start = i + 1;
    }
    out << Spelled(t, close, t.size());
    return out.join(u' ') + Announcing(t[name]);
}

// The declared type as the program's field rules read it.
QString DeclaredType(unsigned type, int typmod)
{
    switch (type) {
    case pg::oid::kInt2:
    case pg::oid::kInt4: return QStringLiteral("INT");
    case pg::oid::kInt8: return QStringLiteral("BIGINT");
    case pg::oid::kFloat4:
    case pg::oid::kFloat8: return QStringLiteral("DOUBLE");
    case pg::oid::kNumeric: return QStringLiteral("NUMERIC");
    case pg::oid::kVarchar:
    case pg::oid::kBpchar:
        return typmod > 4 ? QStringLiteral("VARCHAR(%1)").arg(typmod - 4) : QStringLiteral("TEXT");
    case pg::oid::kText: return QStringLiteral("TEXT");
    case pg::oid::kBytea: return QStringLiteral("BLOB");
    default: return QStringLiteral("OTHER");
    }
}

}  // namespace jetdb::seam
