#include "core/PortableContractLib/model/inputsnapshots.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/PortableContractLib/model/model_testing.h"

namespace quillomar::portable {
namespace inputsnapshots_test {

using testing::Outcome;

const std::string kDigest(64, 'a');

InputSnapshot Snapshot(std::vector<InputFile> files) { return InputSnapshot{1, kDigest, std::move(files)}; }
InputFile Stored(std::string path) { return InputFile{std::move(path), kDigest, 10, "object", kDigest}; }
InputFile Deferred(std::string path) { return InputFile{std::move(path), kDigest, 10, "deferred", ""}; }

TEST(InputSnapshotTest, Rules) {
  struct Case {
    const char* name;
    std::function<InputSnapshot()> make;
    bool confirmed;
    const char* want;
  };
  const Case cases[] = {
      {"empty", [] { return Snapshot({}); }, true, "ok"},
      {"stored and deferred", [] { return Snapshot({Stored("a.md"), Deferred("b.md")}); }, false, "ok"},
      {"paths differing in case", [] { return Snapshot({Stored("a.md"), Stored("A.md")}); }, true, "ok"},
      {"version 2", [] { auto s = Snapshot({}); s.Version = 2; return s; }, false,
       "invalid input snapshot identity or size"},
      {"upper-case commit", [] { auto s = Snapshot({}); s.BaseCommitID = std::string(64, 'A'); return s; }, false,
       "invalid input snapshot identity or size"},
      {"same path twice", [] { return Snapshot({Stored("a.md"), Deferred("a.md")}); }, false,
       "invalid or duplicate input file"},
      {"negative size", [] { auto f = Stored("a.md"); f.SizeBytes = -1; return Snapshot({f}); }, false,
       "invalid or duplicate input file"},
      {"git path", [] { return Snapshot({Stored(".git/HEAD")}); }, false, "invalid or duplicate input file"},
      {"object without id", [] { auto f = Stored("a.md"); f.ObjectID.clear(); return Snapshot({f}); }, false,
       "materialized input requires a file object"},
      {"deferred confirmed", [] { return Snapshot({Deferred("a.md")}); }, true,
       "deferred input cannot be confirmed or reference an object"},
      {"deferred with object", [] { auto f = Deferred("a.md"); f.ObjectID = kDigest; return Snapshot({f}); }, false,
       "deferred input cannot be confirmed or reference an object"},
      {"capital storage", [] { auto f = Stored("a.md"); f.Storage = "Object"; return Snapshot({f}); }, false,
       "invalid input storage kind"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(ValidateInputSnapshot(c.make(), c.confirmed)), c.want) << c.name;
}

}  // namespace inputsnapshots_test
}  // namespace quillomar::portable
