#include "store/exact_integer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

namespace fgload {
namespace {

// What an int-affinity column stores for `field`, as quote() and typeof(),
// bound as text or, where exactInteger() gives one, as an integer.
std::string storedAs(std::string_view field, bool asInteger) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t (v int)", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?)", -1, &insert, nullptr);
  if (asInteger) {
    sqlite3_bind_int64(insert, 1, *exactInteger(field));
  } else {
    sqlite3_bind_text(insert, 1, field.data(), static_cast<int>(field.size()), SQLITE_TRANSIENT);
  }
  sqlite3_step(insert);
  sqlite3_finalize(insert);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT quote(v) || ' ' || typeof(v) FROM t", -1, &query, nullptr);
  sqlite3_step(query);
  std::string stored = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
  sqlite3_finalize(query);
  sqlite3_close(db);
  return stored;
}

TEST(ExactInteger, BindsAsIntegerExactlyWhatTheAffinityMakesAnInteger) {
  struct Case {
    std::string field;
    std::optional<std::int64_t> value;
    std::string stored;  // what a text bind stores: the integer bind must store the same
  };
  const Case cases[] = {
      {"0", 0, "0 integer"},
      {"12", 12, "12 integer"},
      {"0012", 12, "12 integer"},
      {"-7", -7, "-7 integer"},
      {"-0", 0, "0 integer"},
      {"-007", -7, "-7 integer"},
      {"999999999999999999", 999999999999999999, "999999999999999999 integer"},
      {"-999999999999999999", -999999999999999999, "-999999999999999999 integer"},
      // 18 digits after leading zeros are still 18 digits or fewer only when counted whole.
      {"0999999999999999999", std::nullopt, "999999999999999999 integer"},
      // Left as text: SQLite converts them as it always has.
      {"9223372036854775807", std::nullopt, "9223372036854775807 integer"},
      {"9223372036854775808", std::nullopt, "9.2233720368547758078e+18 real"},
      {"+5", std::nullopt, "5 integer"},
      {" 5", std::nullopt, "5 integer"},
      {"5 ", std::nullopt, "5 integer"},
      {"5.0", std::nullopt, "5 integer"},
      {"1e3", std::nullopt, "1000 integer"},
      {"1.5", std::nullopt, "1.5 real"},
      {"0x10", std::nullopt, "'0x10' text"},
      {"-", std::nullopt, "'-' text"},
      {"--1", std::nullopt, "'--1' text"},
      {"", std::nullopt, "'' text"},
      {"12a", std::nullopt, "'12a' text"},
      {"user7", std::nullopt, "'user7' text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exactInteger(c.field), c.value) << "'" << c.field << "'";
    EXPECT_EQ(storedAs(c.field, false), c.stored) << "'" << c.field << "' as text";
    if (c.value) {
      EXPECT_EQ(storedAs(c.field, true), c.stored) << "'" << c.field << "' as integer";
    }
  }
}

}  // namespace
}  // namespace fgload
