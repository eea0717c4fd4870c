#include "core/PortableContractLib/store/revisions.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {

// ---- Successor index cache ----

std::string SuccessorIndexCache::keyOf(std::string_view store, std::string_view root) {
  std::string key(store);
  key.push_back('\0');
  key.append(root);
  return key;
}

std::shared_ptr<const SuccessorTable> SuccessorIndexCache::Lookup(std::string_view store,
                                                                  std::string_view root) const {
  if (store.empty()) return nullptr;
  const std::string key = keyOf(store, root);
  std::lock_guard lock(mu_);
  auto it = tables_.find(key);
  return it == tables_.end() ? nullptr : it->second;
}

void SuccessorIndexCache::Insert(std::string_view store, std::string_view root,
                                 std::shared_ptr<const SuccessorTable> table) {
  if (store.empty() || !table) return;
  std::string key = keyOf(store, root);
  std::shared_ptr<const SuccessorTable> dropped;  // released after the lock
  std::lock_guard lock(mu_);
  if (!tables_.emplace(key, std::move(table)).second) return;
  insertions_.push_back(std::move(key));
  while (insertions_.size() > capacity_) {
    auto it = tables_.find(insertions_.front());
    dropped = std::move(it->second);
    tables_.erase(it);
    insertions_.pop_front();
  }
}

SuccessorIndexCache& successorIndexCache() {
  static SuccessorIndexCache cache(kSuccessorIndexCacheRoots);
  return cache;
}

// ---- Roots ----

Result<std::vector<std::string>> FolderStateSnapshot::OutcomeRoots(std::string_view id) {
  // Depth-first with an explicit stack: a history may hold ten thousand versions, far more than a call stack of
  // recursive visits can be trusted with.
  struct frame {
    std::string id;
    std::vector<std::string> parents;
    size_t next = 0;
  };
  std::vector<frame> path;
  std::unordered_set<std::string> onPath;
  std::unordered_set<std::string> finished;
  std::set<std::string> roots;

  // Puts a new Outcome on the path; false when it needs no visit.
  auto visit = [&](const std::string& outcome) -> Result<bool> {
    if (onPath.contains(outcome)) return Fail(Error("Outcome revision ancestry contains a cycle"));
    if (finished.contains(outcome)) return false;
    if (finished.size() + path.size() > kMaxOutcomeAncestry - 1) {
      return Fail(Error("Outcome revision ancestry exceeds limit"));
    }
    auto group = FolderOutcomeGroup(outcome);
    if (!group) return Fail(group.error());
    if (!group->Found) return Fail(Error("Outcome parent is missing"));
    if (group->Group.ParentIDs.empty()) roots.insert(outcome);
    onPath.insert(outcome);
    path.push_back(frame{outcome, std::move(group->Group.ParentIDs), 0});
    return true;
  };

  auto first = visit(std::string(id));
  if (!first) return Fail(first.error());
  while (!path.empty()) {
    frame& top = path.back();
    if (top.next == top.parents.size()) {
      onPath.erase(top.id);
      finished.insert(std::move(top.id));
      path.pop_back();
      continue;
    }
    std::string parent = top.parents[top.next++];
    auto group = FolderOutcomeGroup(parent);
    if (!group) return Fail(group.error());
    if (!group->Found) return Fail(Error("Outcome parent record differs"));
    auto visited = visit(parent);  // may grow `path`: `top` is not used after this
    if (!visited) return Fail(visited.error());
  }
  return std::vector<std::string>(roots.begin(), roots.end());
}

Result<std::vector<std::string>> FolderStateSnapshot::outcomeParentReferences(const OutcomeGroupSnapshot& group) {
  std::vector<std::string> out;
  std::string historyRoot;
  for (const std::string& parentID : group.ParentIDs) {
    auto parent = FolderOutcomeGroup(parentID);
    if (!parent) return Fail(parent.error());
    if (!parent->Found || parentID == group.ID) return Fail(Error("Outcome parent must exist in the same record"));
    auto roots = OutcomeRoots(parentID);
    if (!roots) return Fail(roots.error());
    if (roots->size() != 1) return Fail(Error("Outcome has inconsistent revision ancestry"));
    if (out.empty()) {
      historyRoot = roots->front();
    } else if (roots->front() != historyRoot) {
      return Fail(Error("merge parents must belong to the same Outcome history"));
    }
    out.push_back(std::move(parent->Revision));
  }
  return out;
}

// ---- Parent index records ----

Status FolderStateSnapshot::validateOutcomeRevisionRecord(std::string_view id) {
  auto loaded =
      loadFolderStateRecord<OutcomeRevisionSnapshot>(*this, kOutcomeRevisionsCollection, id, kOutcomeRevisionKind);
  if (!loaded) return Fail(loaded.error());
  if (!loaded->Found) return Fail(Error("missing Outcome parent index"));
  auto group = OutcomeGroup(id);
  if (!group) return Fail(group.error());
  const OutcomeRevisionSnapshot& record = loaded->Value;
  if (!group->Found || record.ID != id || record.ParentIDs.empty() || record.ParentIDs != group->Group.ParentIDs) {
    return Fail(Error("Outcome parent index differs from submitted content"));
  }
  return requireRecordReferences(kOutcomeRevisionsCollection, id, {group->Revision});
}

Result<revisionParentsLookup> FolderStateSnapshot::revisionParents(std::string_view id) {
  auto loaded =
      loadFolderStateRecord<OutcomeRevisionSnapshot>(*this, kOutcomeRevisionsCollection, id, kOutcomeRevisionKind);
  if (!loaded) return Fail(loaded.error());
  if (!loaded->Found) return revisionParentsLookup{};
  QUILLOMAR_TRY(validateOutcomeRevisionRecord(id));
  return revisionParentsLookup{std::move(loaded->Value.ID), std::move(loaded->Value.ParentIDs), true};
}

// ---- Successors ----

Result<std::shared_ptr<const SuccessorTable>> FolderStateSnapshot::scanOutcomeSuccessors() {
  SuccessorTable table;
  std::string cursor;
  do {
    auto page = collections_.Page(kOutcomeRevisionsCollection, cursor, kSuccessorScanPage);
    if (!page) return Fail(page.error());
    for (const stateindex::IndexEntry& e : page->Entries) {
      auto parents = revisionParents(e.Key);
      if (!parents) return Fail(parents.error());
      if (!parents->Found) return Fail(Error("Outcome parent index missing"));
      for (const std::string& parent : parents->ParentIDs) table[parent].push_back(parents->ID);
    }
    cursor = std::move(page->NextCursor);
  } while (!cursor.empty());
  for (auto& entry : table) std::sort(entry.second.begin(), entry.second.end());
  return std::make_shared<const SuccessorTable>(std::move(table));
}

Result<std::vector<std::string>> FolderStateSnapshot::OutcomeSuccessors(std::string_view id) {
  std::shared_ptr<const SuccessorTable> table = RevisionChildren();
  if (!table) {
    if (auto cached = successorIndexCache().Lookup(tree_.store, root_)) {
      table = SetRevisionChildren(std::move(cached));
    } else {
      auto built = scanOutcomeSuccessors();
      if (!built) return Fail(built.error());
      table = SetRevisionChildren(*built);
      successorIndexCache().Insert(tree_.store, root_, table);
    }
  }
  auto it = table->find(id);
  if (it == table->end()) return std::vector<std::string>{};
  return it->second;
}

bool FolderStateSnapshot::DeriveFolderOutcomeSuccessors(FolderStateSnapshot& base,
                                                        const std::set<std::string>& changed) {
  if (RevisionChildren() || successorIndexCache().Lookup(tree_.store, root_)) return false;
  std::shared_ptr<const SuccessorTable> baseTable = base.RevisionChildren();
  if (!baseTable && base.tree_.store == tree_.store) baseTable = successorIndexCache().Lookup(tree_.store, base.root_);
  if (!baseTable) return false;

  SuccessorTable table = *baseTable;
  std::set<std::string> touched;
  for (const std::string& id : changed) {
    auto before = base.revisionParents(id);
    if (!before) return false;
    for (const std::string& parent : before->ParentIDs) {
      auto it = table.find(parent);
      if (it == table.end()) continue;
      auto at = std::find(it->second.begin(), it->second.end(), id);
      if (at != it->second.end()) it->second.erase(at);
      touched.insert(parent);
    }
    auto now = revisionParents(id);
    if (!now) return false;
    for (const std::string& parent : now->ParentIDs) {
      table[parent].push_back(id);
      touched.insert(parent);
    }
  }
  for (const std::string& parent : touched) {
    auto it = table.find(parent);
    if (it == table.end()) continue;
    if (it->second.empty()) {
      table.erase(it);
    } else {
      std::sort(it->second.begin(), it->second.end());
    }
  }
  auto installed = SetRevisionChildren(std::make_shared<const SuccessorTable>(std::move(table)));
  successorIndexCache().Insert(tree_.store, root_, installed);
  return true;
}

}  // namespace quillomar::store
