// Test helpers of the collection: a workspace whose graph is spelled out in the payloads, and file times.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/VersionControlLib/commitgraph/workspace.h"
#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/objects/store.h"
#include "platform/file.h"

namespace quillomar::objectgc::gc_testing {

// A workspace whose object references are the payload lines of every object that is not a blob, read through its
// store.
class LinesWorkspace : public commitgraph::ObjectStoreWorkspace {
 public:
  explicit LinesWorkspace(layout::StorageLayout l)
      : layout_(std::move(l)), store_(objects::NewFolderObjectStore(layout_)) {}
  const layout::StorageLayout& Layout() const override { return layout_; }
  const objects::ObjectStore& Store() const override { return store_; }
  Result<commit::SharedCommit> Commit(const Context&, const objects::ObjectId&) const override {
    return Fail(Error("not used"));
  }
  Result<std::map<objects::ObjectId, std::vector<commitgraph::NamedReference>>> NamedReferences(
      const Context&, std::span<const objects::ObjectId>) const override {
    return Fail(Error("not used"));
  }
  Result<std::vector<objects::ObjectId>> ObjectReferences(const Context& ctx,
                                                          const objects::ObjectId& id) const override {
    auto obj = store_.Get(ctx, id);
    if (!obj) return Fail(obj.error());
    std::vector<objects::ObjectId> refs;
    if (obj->type == objects::ObjectTypeBlob) return refs;
    std::string_view rest = obj->payload;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      auto ref = objects::ParseObjectIdToRead(rest.substr(0, nl));
      if (!ref) return Fail(ref.error());
      refs.push_back(*ref);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return refs;
  }

 private:
  layout::StorageLayout layout_;
  objects::ObjectStore store_;
};

// Sets a file's modification time (not following a link).
inline void SetModTime(const std::string& path, platform::FileTime t) {
  const auto ns = t.time_since_epoch().count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace quillomar::objectgc::gc_testing
