// Many rows to one INSERT statement.
//
// Tens of thousands of rows written one statement each cost more in statement calls than in the rows themselves;
// a statement of n rows costs little more than one of a single row. A statement of n rows has a text of its own and
// the connection keeps only a few dozen prepared statements, so a count of rows is made of a few fixed statement
// sizes (at most three statements of each smaller size): their texts stay prepared for the next call.
// A statement of several rows that a constraint (a foreign key, say) could stop part-way journals each page it
// changes so that it can be undone alone; into tables indexed on random keys, inside a large transaction, that
// journal can cost more than the calls saved, and one row per statement is the faster way there.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::sqlitepool {

// The rows per statement, largest first; any count is a sum of these.
inline constexpr std::array<size_t, 5> kRowsPerInsert = {256, 64, 16, 4, 1};

// The rows the next statement takes when `left` rows remain (left > 0).
inline size_t rowsForNextInsert(size_t left) {
  for (size_t rows : kRowsPerInsert) {
    if (rows <= left) return rows;
  }
  return 1;
}

// "INSERT INTO <head> VALUES <row>,<row>,...<tail>", where only the count of rows varies and every value is bound.
class rowsInsert {
 public:
  rowsInsert(std::string_view head, std::string_view row, std::string_view tail = {})
      : head_(head), row_(row), tail_(tail) {}

  // The text for `rows` rows, one of kRowsPerInsert; built once per size.
  const std::string& Text(size_t rows) {
    size_t k = 0;
    while (k + 1 < kRowsPerInsert.size() && kRowsPerInsert[k] != rows) ++k;
    std::string& out = texts_[k];
    if (out.empty()) {
      out = "INSERT INTO " + head_ + " VALUES ";
      for (size_t i = 0; i < kRowsPerInsert[k]; ++i) {
        if (i > 0) out.push_back(',');
        out.append(row_);
      }
      out.append(tail_);
    }
    return out;
  }

  // Writes rows [0, count) in order. `bind(i, args)` appends the values of row i (it may give a Status to stop);
  // `args` is empty when a statement's first row is bound, so a caller that keeps bound texts alive can drop the
  // previous statement's then. The values must live until the statement ran.
  template <class Bind>
  Status Run(const Context& ctx, Querier& q, size_t count, Bind&& bind) {
    std::vector<Arg> args;
    for (size_t start = 0; start < count;) {
      const size_t n = rowsForNextInsert(count - start);
      args.clear();
      for (size_t i = start; i < start + n; ++i) {
        if constexpr (std::is_void_v<decltype(bind(i, args))>) {
          bind(i, args);
        } else {
          QUILLOMAR_TRY(bind(i, args));
        }
      }
      auto done = q.ExecArgs(ctx, Text(n), args);
      if (!done) return Fail(done.error());
      start += n;
    }
    return Ok();
  }

 private:
  std::string head_, row_, tail_;
  std::array<std::string, kRowsPerInsert.size()> texts_;
};

}  // namespace quillomar::sqlitepool
