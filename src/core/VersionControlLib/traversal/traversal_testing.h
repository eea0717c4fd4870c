// Helpers of the traversal tests: readable object ids and a small object graph with its visitors.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/VersionControlLib/traversal/traversal.h"
#include "core/base/result.h"

namespace quillomar::traversal::traversal_testing {

// The id of n: n in lower-case hex, padded with zeros to 64 digits, so ids sort as their numbers do.
inline std::string ID(uint64_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 64; n != 0; n >>= 4) out[--i] = kHex[n & 15];
  return out;
}

// The id of n as a value.
inline objects::ObjectId OID(uint64_t n) { return objects::ObjectIdOfCheckedText(ID(n)); }

// A visitor over text ids (the test graphs spell ids as text) as the journal takes it.
using TextVisitor = std::function<Result<std::vector<std::string>>(const std::string& id)>;
inline ObjectVisitor Typed(TextVisitor visit) {
  return [visit = std::move(visit)](const objects::ObjectId& id) -> Result<std::vector<objects::ObjectId>> {
    auto refs = visit(id.Hex());
    if (!refs) return Fail(refs.error());
    std::vector<objects::ObjectId> out;
    for (const std::string& ref : *refs) {
      auto parsed = objects::ParseObjectId(ref);
      if (!parsed) return Fail(Error("test reference is not an id"));
      out.push_back(*parsed);
    }
    return out;
  };
}

// An object graph: each id's references, in order. Ids absent from the map reference nothing.
struct Graph {
  std::map<std::string, std::vector<std::string>> refs;

  void Add(uint64_t from, std::vector<uint64_t> to) {
    auto& list = refs[ID(from)];
    for (uint64_t t : to) list.push_back(ID(t));
  }
  std::vector<std::string> Of(const std::string& id) const {
    auto it = refs.find(id);
    return it == refs.end() ? std::vector<std::string>{} : it->second;
  }
  ObjectVisitor Visitor(std::vector<std::string>* visited = nullptr) const {
    return Typed([this, visited](const std::string& id) -> Result<std::vector<std::string>> {
      if (visited != nullptr) visited->push_back(id);
      return Of(id);
    });
  }
  BatchVisitor Batch(std::vector<std::vector<std::string>>* batches = nullptr) const {
    return [this, batches](const std::vector<std::string>& ids) -> Result<ReferenceMap> {
      if (batches != nullptr) batches->push_back(ids);
      ReferenceMap out;
      for (const std::string& id : ids) out[id] = Of(id);
      return out;
    };
  }
};

// Steps until the walk is done; the last progress, or the first failure.
inline Result<ObjectTraversalProgress> RunToEnd(const Context& ctx, ObjectTraversal& t, int batch,
                                                const ObjectVisitor& visitor) {
  for (;;) {
    auto p = t.Step(ctx, batch, visitor);
    if (!p || p->Done) return p;
  }
}

inline std::vector<std::string> Processed(const Context& ctx, ObjectTraversal& t) {
  std::vector<std::string> out;
  auto st = t.VisitProcessed(ctx, 1024, [&](const std::vector<objects::ObjectId>& page) -> Status {
    for (const auto& id : page) out.push_back(id.Hex());
    return Ok();
  });
  if (!st) out.push_back("error: " + st.error().Message());
  return out;
}

// The processed ids in discovery order exactly as the journal stores them.
inline std::vector<std::string> StoredProcessed(const Context& ctx, ObjectTraversal& t) {
  std::vector<std::string> out;
  auto rows = t.db().QueryContext(ctx, "SELECT hash FROM traversal_nodes WHERE done=1 ORDER BY sequence");
  if (!rows) return {"error: " + rows.error().Message()};
  while (rows->Next()) {
    std::string hash;
    if (auto st = rows->Scan(hash); !st) return {"error: " + st.error().Message()};
    out.push_back(std::move(hash));
  }
  (void)rows->Close();
  return out;
}

}  // namespace quillomar::traversal::traversal_testing
