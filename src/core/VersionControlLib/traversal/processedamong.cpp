#include "core/VersionControlLib/traversal/processedamong.h"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace quillomar::traversal {

Result<std::vector<bool>> processedAmong(const Context& ctx, ObjectTraversal& walk,
                                         std::span<const objects::ObjectId> ids) {
  if (walk.closed()) return Failf("invalid traversal membership request");
  std::vector<bool> out(ids.size(), false);
  std::string query;
  std::vector<std::string> hexes;  // the arguments refer to these texts
  std::vector<sqlitepool::Arg> args;
  std::unordered_set<std::string> found;
  for (size_t start = 0; start < ids.size(); start += processedAmongChunk) {
    const size_t n = std::min(processedAmongChunk, ids.size() - start);
    query = "SELECT hash FROM traversal_nodes WHERE done=1 AND hash IN (?";
    for (size_t i = 1; i < n; ++i) query += ",?";
    query += ")";
    hexes.clear();
    for (size_t i = 0; i < n; ++i) hexes.push_back(ids[start + i].Hex());
    args.assign(hexes.begin(), hexes.end());
    found.clear();
    auto rows = walk.db().QueryArgs(ctx, query, args);
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      std::string hash;
      QUILLOMAR_TRY(rows->Scan(hash));
      found.insert(std::move(hash));
    }
    QUILLOMAR_TRY(rows->Close());
    for (size_t i = 0; i < n; ++i) out[start + i] = found.contains(hexes[i]);
  }
  return out;
}

}  // namespace quillomar::traversal
