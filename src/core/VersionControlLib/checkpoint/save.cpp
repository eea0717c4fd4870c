#include "core/VersionControlLib/checkpoint/save.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/VersionControlLib/checkpoint/cleanup.h"
#include "core/VersionControlLib/checkpoint/controlled.h"
#include "core/VersionControlLib/checkpoint/publish.h"
#include "core/VersionControlLib/chunking/roots.h"
#include "core/VersionControlLib/folderclock/folderclock.h"
#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/reader.h"
#include "core/VersionControlLib/filetree/update.h"
#include "core/VersionControlLib/objects/durability.h"
#include "core/VersionControlLib/repository/filesprojection.h"
#include "core/VersionControlLib/repository/historyqueries.h"
#include "core/VersionControlLib/repository/refstable.h"
#include "core/VersionControlLib/repository/workingtree.h"
#include "core/VersionControlLib/refs/publish.h"
#include "core/VersionControlLib/refs/refs.h"
#include "core/VersionControlLib/scan/scan.h"
#include "core/VersionControlLib/workingstatus/status.h"
#include "core/base/error.h"
#include "core/base/utf8.h"
#include "platform/file.h"

namespace quillomar::checkpoint {

namespace save_cpp {

using workingstatus::selectableDrafts;
using workingstatus::selectableWorkingTreeDraft;

// At most this many threads store the files of one Save.
constexpr size_t kStoreWorkers = 8;

Error refreshed() { return Errorf("%w; review the refreshed changes and try again", ErrFolderChangedBeforeSave()); }

std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    const size_t slash = p.find('/', start);
    const size_t end = slash == std::string_view::npos ? p.size() : slash;
    out.emplace_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string joinPrefix(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  return out;
}

// The clean-up of an unpublished Save: the participants' roots first, then the created objects, each after the
// batch let go of its open files. Their failures are joined after the Save's own.
Error withCleanup(const Context& ctx, Repository& repo, Error failure, objects::durabilityBatch* batch,
                  const PreparedCheckpointDependencies* deps, const createdObjects& created) {
  std::vector<Error> failures = {std::move(failure)};
  if (deps != nullptr && deps->ObjectRoots) {
    objects::release(batch);
    const std::vector<std::string> roots = deps->ObjectRoots();
    if (Status st = cleanupUnreachableObjectRootsLocked(ctx, repo, roots, {}); !st) failures.push_back(st.error());
  }
  if (!created.empty()) {
    objects::release(batch);
    if (Status st = cleanupFailedControlledCommitObjectsExcept(ctx, repo, created, {}); !st) {
      failures.push_back(st.error());
    }
  }
  if (failures.size() == 1) return failures[0];
  return Join(std::move(failures));
}

bool strictlyBelow(std::string_view key, std::string_view dir) {
  return key.size() > dir.size() + 1 && key.substr(0, dir.size()) == dir && key[dir.size()] == '/';
}

// Content (hash, size) as a hash key: the manifest lookups run once per entry of the new tree. The hash is a view
// of a record that outlives the index, so building the index copies no hash.
using contentKey = std::pair<std::string_view, int64_t>;
struct contentKeyHash {
  size_t operator()(const contentKey& k) const {
    return std::hash<std::string_view>{}(k.first) ^ (std::hash<int64_t>{}(k.second) * 31);
  }
};

struct saveInputs {
  std::vector<filetree::File> files;
  std::string expectedHead;
  std::vector<std::string> selectionKeys;
  std::string message;
  std::string author;
  ControlledCommitHooks hooks;
  bool workingTree = true;
};

// The new tree: the HEAD's versions with the selected changes applied, plus the unselected directory changes that
// the selection implies, completed with parent directories that keep their saved spelling.
std::vector<filetree::File> buildNewTree(const filetree::FileVersionMap& base, const filetree::FileMap& working,
                                         const selectableDrafts& all, const selectableDrafts& selected) {
  // The keys the changes touch, each with its final entry: the working one, or none where it was removed. A key is
  // taken only when the working tree has it; otherwise it keeps what it had.
  std::map<std::string, const filetree::File*> changed;
  const auto take = [&](const std::string& key) {
    auto w = working.find(key);
    if (w != working.end()) changed[key] = &w->second;
  };
  const auto apply = [&](const filetree::changeEventDraft& d) {
    if (d.ChangeType == filetree::changeTypeAdded || d.ChangeType == filetree::changeTypeModified) {
      take(d.NewNormalizedPath);
    } else if (d.ChangeType == filetree::changeTypeDeleted) {
      changed[d.OldNormalizedPath] = nullptr;
    } else if (d.ChangeType == filetree::changeTypeRenamed) {
      changed[d.OldNormalizedPath] = nullptr;
      take(d.NewNormalizedPath);
    }
  };
  for (const auto& s : selected) apply(s.second.draft);
  for (const auto& c : all) {
    if (selected.count(c.first) != 0 || !c.second.isDirectory) continue;
    const filetree::changeEventDraft& d = c.second.draft;
    if (d.ChangeType == filetree::changeTypeAdded &&
        workingstatus::hasSelectedDescendant(d.NewNormalizedPath, selected, true)) {
      apply(d);
    } else if (d.ChangeType == filetree::changeTypeDeleted &&
               workingstatus::allChangedFileDescendantsSelected(d.OldNormalizedPath, all, selected)) {
      // Entries still below a removed folder stay listed only if they were kept; drop those the selection removed.
      apply(d);
    }
  }
  // The HEAD's entries the changes left alone, in key order, merged with the changed keys: only pointers are sorted,
  // and each entry is built once, in place.
  using baseEntry = filetree::FileVersionMap::value_type;
  std::vector<const baseEntry*> kept;
  kept.reserve(base.size());
  for (const auto& v : base) {
    if (!changed.contains(v.first)) kept.push_back(&v);
  }
  std::sort(kept.begin(), kept.end(), [](const baseEntry* a, const baseEntry* b) { return a->first < b->first; });
  std::vector<filetree::File> out;
  out.reserve(kept.size() + changed.size());
  auto next = changed.begin();
  const auto flushChangedBefore = [&](const std::string* key) {
    for (; next != changed.end() && (key == nullptr || next->first < *key); ++next) {
      if (next->second != nullptr) out.push_back(*next->second);
    }
  };
  for (const baseEntry* v : kept) {
    flushChangedBefore(&v->first);
    out.push_back(workingstatus::fileFromVersion(v->second));
  }
  flushChangedBefore(nullptr);
  out = scan::withParentDirectories(std::move(out));
  // Folders keep their saved names: each entry's directory part takes the spelling of its parent entry.
  // Sorted, a parent comes before its entries and has its final spelling when they look it up; the index points at
  // the entries themselves, whose keys stay in place, rather than holding a copy of every key and path.
  std::unordered_map<std::string_view, size_t> spelled;
  spelled.reserve(out.size());
  const auto byKey = [](const filetree::File& a, const filetree::File& b) {
    return a.NormalizedPath < b.NormalizedPath;
  };
  if (!std::is_sorted(out.begin(), out.end(), byKey)) std::sort(out.begin(), out.end(), byKey);
  for (size_t i = 0; i < out.size(); ++i) {
    filetree::File& f = out[i];
    const size_t slash = f.NormalizedPath.rfind('/');
    if (slash != std::string::npos) {
      auto parent = spelled.find(std::string_view(f.NormalizedPath).substr(0, slash));
      const size_t own = f.Path.rfind('/');
      // Most entries already carry their parent's spelling: only the others get a new path.
      if (parent != spelled.end() && own != std::string::npos &&
          std::string_view(f.Path).substr(0, own) != out[parent->second].Path) {
        f.Path = out[parent->second].Path + f.Path.substr(own);
      }
    }
    spelled[f.NormalizedPath] = i;
  }
  return out;
}

int64_t fileCountOf(const std::vector<filetree::File>& files) {
  int64_t n = 0;
  for (const filetree::File& f : files) n += f.IsDirectory ? 0 : 1;
  return n;
}

Status saveLocked(const Context& ctx, Repository& repo, saveInputs in, CommitResult& result) {
  ControlledCommitHooks& hooks = in.hooks;
  const std::string text =
      TrimSpace(in.message).empty() ? std::string(defaultControlledMessage) : std::string(in.message);
  const std::string createdBy = folderclock::commitAuthor(repo.layout.FolderRoot, in.author);
  if (!hooks.ResolveFileMetadata) return Failf("Doveza checkpoint requires a file metadata resolver");
  if (in.selectionKeys.empty()) return Failf("select at least one change");

  // The list is only the source of the map: its entries move into it rather than being copied.
  std::vector<filetree::File> workingList = scan::withParentDirectories(std::move(in.files));
  filetree::FileMap working;
  working.reserve(workingList.size());
  for (filetree::File& f : workingList) {
    filetree::File& slot = working[f.NormalizedPath];
    slot = std::move(f);
  }
  workingList = {};

  auto local = repository::refCommitID(ctx, repo, refs::HeadRef);
  if (!local) return Fail(local.error());
  std::string head = local->found ? local->commitID : std::string();
  bool rebased = false;
  if (hooks.RebaseOntoHead) {
    const std::vector<std::string> names = {std::string(refs::HeadRef)};
    auto shared = repository::sharedFileRefs(repo, names);
    if (!shared) return Fail(shared.error());
    const std::string sharedHead = (*shared)[std::string(refs::HeadRef)];
    if (sharedHead != in.expectedHead) {
      if (!sharedHead.empty()) {
        auto imported = repository::importFileCommitObject(ctx, repo, sharedHead);
        if (!imported) return Fail(imported.error());
      }
      head = sharedHead;
      rebased = true;
    }
  }
  if (!rebased && head != in.expectedHead) return Fail(refreshed());

  // The rows a previous Save on this handle left for its commit are taken rather than read. The handle keeps no
  // rows while the Save runs: only a Save that publishes leaves the rows of its commit behind.
  filetree::FileVersionMap base;
  repository::fileRowsCache known = std::move(repo.knownFileRows);
  repo.knownFileRows.clear();
  if (!head.empty() && known.holds(head)) {
    base = std::move(known.rows);
  } else if (!head.empty()) {
    auto rows = repository::fileVersionsForCommit(ctx, repo, head);
    if (!rows) return Fail(rows.error());
    base.reserve(rows->size());
    for (auto& r : *rows) base.emplace(r.first, std::move(r.second));
  }
  known.clear();

  selectableDrafts all;
  for (filetree::changeEventDraft& d : filetree::buildChangeEvents(base, working)) {
    bool isDirectory = false;
    if (auto w = working.find(d.NewNormalizedPath); !d.NewNormalizedPath.empty() && w != working.end()) {
      isDirectory = w->second.IsDirectory;
    } else if (auto b = base.find(d.OldNormalizedPath); !d.OldNormalizedPath.empty() && b != base.end()) {
      isDirectory = b->second.IsDirectory;
    }
    std::string key = workingstatus::selectionKeyForDraft(isDirectory, d);
    all[std::move(key)] = selectableWorkingTreeDraft{std::move(d), isDirectory};
  }
  selectableDrafts selected;
  for (const std::string& raw : in.selectionKeys) {
    const std::string key(TrimSpace(raw));
    if (key.empty()) return Failf("the selected change is invalid");
    if (selected.count(key) != 0) return Failf("the same change was selected more than once");
    auto found = all.find(key);
    if (found == all.end()) {
      return Failf("the Doveza changed while Save changes was open; review the refreshed changes and try again");
    }
    selected.emplace(key, found->second);
  }
  const bool everything = selected.size() == all.size();

  if (rebased) {
    if (Status st = hooks.RebaseOntoHead(head); !st) return st;
    in.expectedHead = head;
  }

  std::vector<filetree::File> tree = buildNewTree(base, working, all, selected);
  filetree::FileMap treeMap;
  treeMap.reserve(tree.size());
  for (const filetree::File& f : tree) treeMap[f.NormalizedPath] = f;

  // Where the new tree differs from the HEAD's, found once: the checks, the events and the trees to rewrite all
  // look only there.
  std::vector<std::string> changedFiles = filetree::changedFilePaths(base, treeMap);

  std::optional<objects::ObjectId> parentRoot;
  if (!head.empty()) {
    auto id = objects::ParseObjectIdToRead(head);
    if (!id) return Fail(id.error());
    commit::SharedCommit parent;
    QUILLOMAR_TRY(commit::ReadCommit(ctx, repo.objects, *id, parent));
    if (!parent.TargetHash.empty()) {
      auto root = filetree::ParseTreeReference(parent.TargetHash);
      if (!root) return Fail(root.error());
      parentRoot = *root;
    }
  }
  {
    filetree::directoryTreeReader reader(
        [&ctx, &repo](const objects::ObjectId& id) { return repo.objects.Get(ctx, id); }, nullptr);
    QUILLOMAR_TRY(filetree::checkChangedTreePaths(reader, parentRoot, treeMap, changedFiles));
  }

  for (const auto& s : selected) {
    const filetree::changeEventDraft& d = s.second.draft;
    if (d.ChangeType == filetree::changeTypeDeleted) continue;
    auto n = treeMap.find(d.NewNormalizedPath);
    auto w = working.find(d.NewNormalizedPath);
    if (n == treeMap.end() || w == working.end()) continue;
    QUILLOMAR_TRY(requireSavedSpellingOnDisk(repo, n->second, w->second));
  }

  std::vector<filetree::changeEventDraft> events =
      filetree::committedChangeEventsAt(repo.layout.FolderRoot, head, base, treeMap, changedFiles);
  if (events.empty()) return Failf("the selected changes are no longer present");

  // From here on objects are written: through one durability batch, flushed once before the refs move.
  createdObjects created;
  std::optional<PreparedCheckpointDependencies> deps;
  std::shared_ptr<objects::durabilityBatch> batch = objects::newDurabilityBatch(repo.durabilityBarrier);
  Status outcome = [&]() -> Status {
    const auto fail = [&](Error e) -> Status {
      return Fail(withCleanup(ctx, repo, std::move(e), batch.get(), deps ? &*deps : nullptr, created));
    };
    Repository store = repo;
    store.objects = repo.objects.inDurabilityBatch(batch);
    store.manifestRows = std::make_shared<chunking::manifestRows>();
    store.chunking = std::make_shared<chunking::chunkScratch>();

    std::set<std::string> selectedNewKeys;
    for (const auto& s : selected) {
      if (!s.second.draft.NewNormalizedPath.empty()) selectedNewKeys.insert(s.second.draft.NewNormalizedPath);
    }
    // Manifests of the HEAD by content: a selected file whose content is already stored (a rename, a revert) reuses
    // it after one check that it is whole; an unselected entry came from the HEAD and reuses it as it is.
    std::unordered_map<contentKey, std::string_view, contentKeyHash> byContent;
    byContent.reserve(base.size());
    for (const auto& v : base) {
      if (!v.second.IsDirectory && !v.second.ManifestHash.empty()) {
        byContent.emplace(contentKey(v.second.ContentHash, v.second.SizeBytes), v.second.ManifestHash);
      }
    }
    // Files to store, each content once: a second copy of the same content takes the first one's manifest.
    std::unordered_map<contentKey, size_t, contentKeyHash> storing;
    std::vector<const filetree::File*> toStore;
    std::vector<std::pair<std::string, size_t>> storedFor;  // comparison key -> position in toStore
    std::map<std::string, std::string> manifests;
    for (const filetree::File& f : tree) {
      if (f.IsDirectory) continue;
      const contentKey content(f.ContentHash, f.SizeBytes);
      if (auto again = storing.find(content); again != storing.end()) {
        storedFor.emplace_back(f.NormalizedPath, again->second);
        continue;
      }
      auto reuse = byContent.find(content);
      if (reuse != byContent.end()) {
        if (selectedNewKeys.count(f.NormalizedPath) == 0 || store.verifyStoredManifest(ctx, reuse->second)) {
          // The tree is in key order, so each key goes in at the end.
          manifests.emplace_hint(manifests.end(), f.NormalizedPath, reuse->second);
          continue;
        }
      }
      storing.emplace(content, toStore.size());
      storedFor.emplace_back(f.NormalizedPath, toStore.size());
      toStore.push_back(&f);
    }
    // Storing a file is mostly waiting on system calls (create, write, read back, rename), so several files are
    // stored at once; their objects still go through the one batch.
    const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kStoreWorkers);
    auto stored = store.storeFileManifestsTracked(ctx, &created, toStore, workers, repo.beforeStoreSelectedManifest);
    if (!stored) return fail(stored.error());
    for (const auto& s : storedFor) manifests[s.first] = (*stored)[s.second].Hash.Hex();
    if (Status st = store.recordManifestRows(ctx, store.manifestRows->manifests); !st) return fail(st.error());

    for (const auto& s : selected) {
      const filetree::changeEventDraft& d = s.second.draft;
      Status st = Ok();
      if (d.ChangeType == filetree::changeTypeDeleted || d.ChangeType == filetree::changeTypeRenamed) {
        st = workingstatus::verifyWorkingPathAbsent(repo, d.OldPath);
      }
      if (st && d.ChangeType != filetree::changeTypeDeleted) {
        auto w = working.find(d.NewNormalizedPath);
        if (w == working.end()) {
          st = Failf("%s changed while Save changes was running; review the refreshed changes and try again", d.Path);
        } else {
          st = workingstatus::verifyWorkingEntryForSaveMatches(ctx, repo, w->second);
        }
      }
      if (!st) return fail(st.error());
    }

    std::vector<commit::CommitMetadataRef> metadataRefs;
    if (hooks.PrepareDependencies) {
      CheckpointSnapshot snapshot(store);
      snapshot.ParentCommitID = in.expectedHead;
      for (const auto& m : manifests) {
        if (!m.second.empty()) snapshot.FileObjects[m.first] = m.second;
      }
      auto prepared = hooks.PrepareDependencies(snapshot);
      if (!prepared) return fail(Errorf("prepare Doveza checkpoint dependencies: %w", prepared.error()));
      deps = std::move(*prepared);
      auto refsOut = applyCheckpointDependencies(ctx, store, in.expectedHead, hooks, *deps);
      if (!refsOut) return fail(refsOut.error());
      metadataRefs = std::move(*refsOut);
    }

    std::vector<std::string> names = {std::string(refs::HeadRef)};
    if (everything && in.workingTree) names.emplace_back(refs::ObservedRef);
    auto shared = repository::sharedFileRefs(repo, names);
    if (!shared) return fail(shared.error());
    if ((*shared)[std::string(refs::HeadRef)] != in.expectedHead) return fail(refreshed());

    // The Doveza's own clock, also when the files come from a prospective root that the handle's working path names.
    const Time committedAt = folderclock::FolderNow(repo.layout.FolderRoot);
    const std::string createdAt = FormatDBTime(committedAt);

    auto files = resolveCheckpointMetadata(tree, hooks.ResolveFileMetadata);
    if (!files) return fail(files.error());
    for (filetree::changeEventDraft& d : events) {
      auto found = base.find(d.OldNormalizedPath);
      if (!d.OldNormalizedPath.empty() && found != base.end()) d.OldFileVersionID = found->second.ID;
    }
    const filetree::ManifestMap manifestMap(manifests.begin(), manifests.end());
    // Only the trees are written from these versions, and trees carry no version identities.
    const filetree::sharedFileSnapshot snapshot =
        filetree::buildSharedFileTree(tree, manifestMap, events, /*identities=*/false);
    // With a parent only the directories on changed paths get new tree objects.
    std::optional<filetree::incrementalTreeBase> hint;
    if (parentRoot) {
      hint = filetree::incrementalTreeBase{*parentRoot, filetree::changedTreePathsWith(base, std::move(changedFiles), manifestMap)};
    }

    if (repo.beforePublishSelectedCommit) {
      if (Status st = repo.beforePublishSelectedCommit(); !st) return fail(st.error());
    }

    FileCommitInput input;
    input.StateRoot = hooks.StateRoot;
    input.ParentCommitID = in.expectedHead;
    input.Mode = std::string(ModeControlled);
    input.Kind = std::string(CommitKindUser);
    input.EventType = std::string(EventSavedVersion);
    input.Message = text;
    input.CreatedAt = createdAt;
    input.CreatedBy = createdBy;
    input.FileCount = fileCountOf(tree);
    input.ContentRoot = chunking::contentRootHash(tree, manifests);
    input.Restorable = true;
    input.MetadataRefs = metadataRefs;
    auto commitID = createFileCommitObjectTracked(ctx, store, snapshot.versions, snapshot.drafts, hint,
                                                  &created, input);
    if (!commitID) return fail(Errorf("build selected changes: %w", commitID.error()));

    if (Status st = batch->flush(); !st) {
      return fail(Errorf("make Doveza checkpoint objects durable: %w", st.error()));
    }

    PreparedControlledCommit prepared;
    prepared.CommitID = *commitID;
    prepared.ParentCommitID = in.expectedHead;
    prepared.FileCount = input.FileCount;
    prepared.ChangedFileCount = static_cast<int64_t>(events.size());
    prepared.CommittedAt = committedAt;
    prepared.MetadataRefs = metadataRefs;
    prepared.Files = std::move(*files);

    const CommitResult published{prepared.CommitID, true, prepared.FileCount, prepared.ChangedFileCount,
                                 committedAt};
    // The projection of the new commit starts from the parent's rows instead of reading them again, and turns them
    // into the new commit's rows, which the handle keeps for the next Save.
    Repository publisher = repo;
    // Nothing reads the parent's rows after this point, so they move instead of being copied.
    if (!in.expectedHead.empty()) {
      publisher.knownFileRows = repository::commitFileRows{in.expectedHead, std::move(base)};
    }
    publisher.knownFileRows.followProjection = true;
    Status st = publishPreparedFolderCheckpointLocked(ctx, publisher, createdAt, *shared,
                                                      everything && in.workingTree, !in.workingTree, prepared, hooks);
    if (st) {
      if (publisher.knownFileRows.holds(prepared.CommitID)) {
        repo.knownFileRows = std::move(publisher.knownFileRows);
        repo.knownFileRows.followProjection = false;
      }
      result = published;
      return Ok();
    }
    if (Is(st.error(), refs::ErrStatePublished())) {
      result = published;
      return st;
    }
    return fail(Errorf("publish Doveza checkpoint: %w", st.error()));
  }();
  batch->release();
  return outcome;
}

}  // namespace save_cpp

Status requireSavedSpellingOnDisk(const Repository& repo, const filetree::File& saved, const filetree::File& working) {
  if (saved.Path == working.Path) return Ok();
  const std::vector<std::string> a = save_cpp::splitPath(saved.Path);
  const std::vector<std::string> b = save_cpp::splitPath(working.Path);
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) {
      n = i + 1;
      break;
    }
  }
  const std::string savedPrefix = save_cpp::joinPrefix(a, n);
  const std::string diskPrefix = save_cpp::joinPrefix(b, n);
  if (platform::Lstat(repo.folderPath + "/" + savedPrefix)) return Ok();
  auto resolved = repository::workingTreePath(repo, savedPrefix);
  if (resolved && platform::Lstat(*resolved)) return Ok();
  return Failf(
      "%q is saved as %q, and Quillomar keeps the saved name of a folder renamed only by case or accents; rename %q "
      "back to %q, then try again",
      diskPrefix, savedPrefix, diskPrefix, savedPrefix);
}

Status publishFolderCheckpointSelection(const Context& ctx, Repository& repo, std::vector<filetree::File> files,
                                        std::string_view expectedHead, const std::vector<std::string>& selectionKeys,
                                        std::string_view message, std::string_view author,
                                        ControlledCommitHooks hooks, bool workingTree, CommitResult& result) {
  QUILLOMAR_TRY(repository::requireControlledMode(repo));
  // The wait is bounded but not the caller's to cancel: a Save that began waiting finishes or times out.
  save_cpp::saveInputs in{std::move(files), std::string(expectedHead), selectionKeys, std::string(message),
                          std::string(author), std::move(hooks), workingTree};
  return refs::withBoundedWorkspaceMutationLock(Context::Background(), repo.localPath,
                                                [&]() { return save_cpp::saveLocked(ctx, repo, std::move(in), result); });
}

Status PublishFolderCheckpointSelection(const Context& ctx, Repository& repo, std::vector<filetree::File> files,
                                        std::string_view expectedHead, const std::vector<std::string>& selectionKeys,
                                        std::string_view message, std::string_view author,
                                        ControlledCommitHooks hooks, CommitResult& result) {
  return publishFolderCheckpointSelection(ctx, repo, std::move(files), expectedHead, selectionKeys, message, author,
                                          std::move(hooks), true, result);
}

}  // namespace quillomar::checkpoint
