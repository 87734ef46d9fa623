#pragma once
// The oids of the server's built-in types the program reads (pg_type.oid;
// fixed across releases).

namespace jetdb::pg::oid {

constexpr unsigned kBytea = 17;
constexpr unsigned kInt8 = 20;
constexpr unsigned kInt2 = 21;
constexpr unsigned kInt4 = 23;
constexpr unsigned kText = 25;
constexpr unsigned kFloat4 = 700;
constexpr unsigned kFloat8 = 701;
constexpr unsigned kBpchar = 1042;
constexpr unsigned kVarchar = 1043;
constexpr unsigned kNumeric = 1700;

}  // namespace jetdb::pg::oid
