// Outcome histories: where a version's history begins, which of its versions are current, and which histories
// gained versions since an earlier state.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace outcomehistory {

// Reads of HistoryRoot (the given version and up to 10000 ancestors) and versions of HistoryLeaves.
constexpr size_t kMaxHistoryReads = 10001;
constexpr size_t kMaxHistoryVersions = 10000;

}  // namespace outcomehistory

Result<std::string> FolderStateSnapshot::HistoryRoot(std::string_view id) {
  std::string current(id);
  for (size_t step = 0; step < outcomehistory::kMaxHistoryReads; ++step) {
    auto group = FolderOutcomeGroup(current);
    if (!group) return Fail(group.error());
    if (!group->Found) return Failf("Outcome %s is missing", current);
    if (group->Group.ParentIDs.empty()) return current;
    current = std::move(group->Group.ParentIDs.front());
  }
  return Fail(Error("Outcome revision history is too deep"));
}

Result<std::vector<std::string>> FolderStateSnapshot::HistoryLeaves(std::string_view id) {
  std::vector<std::string> stack{std::string(id)};
  std::unordered_set<std::string> visited;
  std::vector<std::string> leaves;
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(current).second) continue;
    if (visited.size() > outcomehistory::kMaxHistoryVersions) {
      return Fail(Error("Outcome revision history is too large"));
    }
    auto successors = OutcomeSuccessors(current);
    if (!successors) return Fail(successors.error());
    if (successors->empty()) {
      leaves.push_back(std::move(current));
    } else {
      for (std::string& s : *successors) stack.push_back(std::move(s));
    }
  }
  std::sort(leaves.begin(), leaves.end());
  return leaves;
}

Result<std::vector<std::string>> FolderStateSnapshot::ChangedHistories(const Context& ctx,
                                                                      std::string_view baseRoot) {
  auto changed = ChangedOutcomeIDs(ctx, baseRoot);
  if (!changed) return Fail(changed.error());
  auto base = NewFolderStateSnapshot(tree_, std::string(baseRoot));
  std::set<std::string> roots;
  for (const std::string& id : *changed) {
    auto before = base->FolderOutcomeGroup(id);
    if (!before) return Fail(before.error());
    if (before->Found) continue;
    auto now = FolderOutcomeGroup(id);
    if (!now) return Fail(now.error());
    if (!now->Found) continue;
    auto root = HistoryRoot(id);
    if (!root) return Fail(root.error());
    roots.insert(std::move(*root));
  }
  return std::vector<std::string>(roots.begin(), roots.end());
}

}  // namespace quillomar::store
