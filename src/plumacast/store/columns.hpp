#pragma once
// Column helpers that the row readers of rooms and recordings share: the
// list-valued columns stored as compact JSON arrays, and text and counter
// readers with the checks those rows need.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/store/sqlite.hpp"

// Reads one column into a field; the first failing column ends the row.
#define PLUMACAST_TRY_ASSIGN(var, expr)                                     \
  do {                                                                      \
    auto try_result = (expr);                                               \
    if (!try_result) return std::unexpected(std::move(try_result.error())); \
    var = std::move(*try_result);                                           \
  } while (false)

namespace plumacast::store::columns {

// Compact JSON array text ("[]", "[\"a\",\"b\"]", "[1,2,3]").
std::string text_list_json(const std::vector<std::string>& list);
std::string day_list_json(const std::vector<std::uint8_t>& list);

// A JSON array of texts (white space around it allowed); anything else,
// including valid JSON of another shape, reads as an empty list.
std::vector<std::string> parse_text_list(std::string_view text);
// A JSON array of integers 0..255; anything else reads as an empty list.
std::vector<std::uint8_t> parse_day_list(std::string_view text);
// How many list texts were parsed rather than found in the cache, all
// threads together (the cache is one for the program).
std::uint64_t list_texts_parsed();

// A TEXT value that must also be valid UTF-8.
base::Result<std::string> utf8_text(const sqlite::Statement& row, int index);
// The same, without a copy; valid until the statement's next step.
base::Result<std::string_view> utf8_view(const sqlite::Statement& row, int index);

// An INTEGER read as an unsigned 32-bit count: negative reads as 0, above
// 4294967295 is out of range.
base::Result<std::uint32_t> u32_clamped(const sqlite::Statement& row, int index);

// The first failure of a row of bind calls, which all run (binding is cheap
// and a failed bind leaves the statement unusable anyway).
inline base::Status all_ok(std::initializer_list<base::Status> results) {
  for (const auto& r : results) {
    if (!r) return r;
  }
  return {};
}

// Prepares a statement, binds its parameters with `bind(Statement&)` and
// steps it to the end.
template <class Bind>
base::Status run_bound(sqlite::Connection& db, std::string_view sql, Bind&& bind) {
  auto stmt = db.prepare(sql);
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = bind(*stmt); !st) return st;
  return stmt->run();
}

}  // namespace plumacast::store::columns
