// libFuzzer target for the commit reader and the definition payload check. Any input must be read or refused without
// a crash; an accepted commit must write canonical JSON that reads back to the same record and the same bytes, and
// must get the same ref verdicts after the round trip; the payload check must agree with the full JSON reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/VersionControlLib/commit/commit.h"
#include "core/json/json.h"

namespace commit_fuzz {

using namespace quillomar;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Verdict(const Status& st) { return st ? std::string() : st.error().Message(); }

void CheckRefVerdicts(const commit::SharedCommit& a, const commit::SharedCommit& b) {
  const std::string_view refs[][2] = {{"files", "HEAD"}, {"files", "OBSERVED"}, {"apps", "app-1"}};
  for (const auto& ref : refs) {
    Check(Verdict(commit::ValidatePortableRefCommit(ref[0], ref[1], a)) ==
          Verdict(commit::ValidatePortableRefCommit(ref[0], ref[1], b)));
  }
  Check(Verdict(commit::ValidatePortableRefCommit(a.Domain, a.EntityID, a)) ==
        Verdict(commit::ValidatePortableRefCommit(b.Domain, b.EntityID, b)));
}

}  // namespace commit_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillomar;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto c = commit::DecodeSharedCommit(input)) {
    commit_fuzz::Check(commit::validateCommitParents(*c).has_value());
    auto canonical = json::Marshal(*c, json::kCanonical);
    commit_fuzz::Check(canonical.has_value());
    // Escaping can make the canonical text longer than the input; past the limit it is refused like any other.
    if (canonical->size() <= commit::maximumCommitBytes) {
      auto back = commit::DecodeSharedCommit(*canonical);
      commit_fuzz::Check(back.has_value() && *back == *c);
      auto again = json::Marshal(*back, json::kCanonical);
      commit_fuzz::Check(again.has_value() && *again == *canonical);
      commit_fuzz::CheckRefVerdicts(*c, *back);
    }
  }

  const Status payload = commit::ValidatePortableDefinitionPayload(input);
  if (!input.empty() && input.size() <= commit::maximumDefinitionPayloadBytes) {
    json::ParseOptions options;
    options.allowDuplicateKeys = true;
    auto value = json::Parse(input, options);
    commit_fuzz::Check(payload.has_value() == (value.has_value() && value->IsObject()));
  }
  return 0;
}
