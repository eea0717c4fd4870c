#include "core/VersionControlLib/checkpoint/save.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <system_error>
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
#include "core/VersionControlLib/pathrules/pathrules.h"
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
    const std::vector<objects::ObjectId> roots = deps->ObjectRoots();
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
// Content hashes are digests, so their first characters spread keys as well as all of them would, at a quarter of
// the hashing.
struct contentKeyHash {
  size_t operator()(const contentKey& k) const {
    return std::hash<std::string_view>{}(k.first.substr(0, 16)) ^ (std::hash<int64_t>{}(k.second) * 31);
  }
};

// The HEAD's manifests by content, the first one listed for each content kept, as a map's emplace keeps it. One
// entry per file of the Doveza is indexed on every Save, so the entries live in one array probed in place rather
// than in a node each. The keys and manifests view the HEAD's rows, which outlive every lookup.
class contentIndex {
 public:
  void reset(size_t entries) {
    size_t capacity = 16;
    while (capacity < entries * 2) capacity <<= 1;
    slots_.assign(capacity, slot{});
    mask_ = capacity - 1;
  }
  void emplace(const contentKey& key, std::string_view manifest) {
    const size_t hash = contentKeyHash{}(key);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      slot& s = slots_[i];
      if (!s.used) {
        s = slot{true, hash, key, manifest};
        return;
      }
      if (s.hash == hash && s.key == key) return;
    }
  }
  const std::string_view* find(const contentKey& key) const {
    if (slots_.empty()) return nullptr;
    const size_t hash = contentKeyHash{}(key);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.hash == hash && s.key == key) return &s.manifest;
    }
  }

 private:
  struct slot {
    bool used = false;
    size_t hash = 0;
    contentKey key;
    std::string_view manifest;
  };
  std::vector<slot> slots_;
  size_t mask_ = 0;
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

// An entry the new tree keeps from the HEAD: the saved version as a file of the list, without its modification time.
// Nothing the Save writes or checks reads the time of a kept entry (trees, rows and events take theirs from the
// commit and its parent), and reading it back from its text for every entry of the Doveza is a large part of
// building the tree.
filetree::File keptEntry(const filetree::FileVersion& v) {
  filetree::File f;
  f.Path = v.Path;
  f.NormalizedPath = v.NormalizedPath;
  f.FileType = v.FileType;
  f.SizeBytes = v.SizeBytes;
  f.ContentHash = v.ContentHash;
  f.IsBinary = v.IsBinary;
  f.IsDirectory = v.IsDirectory;
  f.Metadata = filetree::copyFileMetadata(v.Metadata);
  return f;
}

// The new tree: the HEAD's versions with the selected changes applied, plus the unselected directory changes that
// the selection implies, completed with parent directories that keep their saved spelling.
// `touched` receives every key the changes set or removed: the only keys of the HEAD the new tree can lack.
// `from` receives, for each entry of the new tree, the HEAD's version it was made from (none for the changed keys),
// or nothing when completing the tree added entries and the positions are no longer known.
std::vector<filetree::File> buildNewTree(const filetree::FileVersionMap& base, const filetree::FileMap& working,
                                         const selectableDrafts& all, const selectableDrafts& selected,
                                         std::vector<std::string>& touched,
                                         std::vector<const filetree::FileVersion*>& from) {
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
  from.clear();
  from.reserve(kept.size() + changed.size());
  auto next = changed.begin();
  const auto flushChangedBefore = [&](const std::string* key) {
    for (; next != changed.end() && (key == nullptr || next->first < *key); ++next) {
      if (next->second != nullptr) {
        out.push_back(*next->second);
        from.push_back(nullptr);
      }
    }
  };
  for (const baseEntry* v : kept) {
    flushChangedBefore(&v->first);
    out.push_back(keptEntry(v->second));
    from.push_back(&v->second);
  }
  flushChangedBefore(nullptr);
  touched.reserve(changed.size());
  for (const auto& c : changed) touched.push_back(c.first);
  out = scan::withParentDirectories(std::move(out));
  // The list went in sorted by key with each key once, and the completion's sort is stable: with nothing added,
  // every entry is where it was.
  if (out.size() != from.size()) from.clear();
  // Folders keep their saved names: each entry's directory part takes the spelling of its parent entry.
  // Sorted, a parent comes before its entries and has its final spelling when they look it up. The parent is found
  // in the sorted list itself (the last entry of its key, as an index filled in list order would keep), and the
  // entries of one folder follow each other, so most of them reuse the previous entry's parent instead of searching.
  const auto byKey = [](const filetree::File& a, const filetree::File& b) {
    return a.NormalizedPath < b.NormalizedPath;
  };
  if (!std::is_sorted(out.begin(), out.end(), byKey)) {
    std::sort(out.begin(), out.end(), byKey);
    from.clear();
  }
  std::string_view lastParentKey;
  size_t lastParent = 0;
  bool haveLastParent = false;
  for (size_t i = 0; i < out.size(); ++i) {
    filetree::File& f = out[i];
    const size_t slash = f.NormalizedPath.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string_view parentKey = std::string_view(f.NormalizedPath).substr(0, slash);
    if (!haveLastParent || parentKey != lastParentKey) {
      // Only entries before this one count: an entry after it cannot have been spelled yet.
      const auto end = out.begin() + static_cast<std::ptrdiff_t>(i);
      auto after = std::upper_bound(out.begin(), end, parentKey, [](std::string_view k, const filetree::File& e) {
        return k < std::string_view(e.NormalizedPath);
      });
      haveLastParent = after != out.begin() && std::prev(after)->NormalizedPath == parentKey;
      if (!haveLastParent) continue;
      lastParent = static_cast<size_t>(std::prev(after) - out.begin());
      lastParentKey = out[lastParent].NormalizedPath;
    }
    const size_t own = f.Path.rfind('/');
    // Most entries already carry their parent's spelling: only the others get a new path.
    if (own != std::string::npos && std::string_view(f.Path).substr(0, own) != out[lastParent].Path) {
      f.Path = out[lastParent].Path + f.Path.substr(own);
    }
  }
  return out;
}

// The entry of the sorted new tree at a key, if any.
const filetree::File* treeEntryAt(const std::vector<filetree::File>& tree, std::string_view key) {
  auto it = std::lower_bound(tree.begin(), tree.end(), key, [](const filetree::File& e, std::string_view k) {
    return std::string_view(e.NormalizedPath) < k;
  });
  return it != tree.end() && it->NormalizedPath == key ? &*it : nullptr;
}

// The keys at which the new tree differs from the HEAD's (changedFilePaths of the two): every entry of the tree is
// compared with the HEAD's version at its key, which `from` already names for the entries made from one; of the
// HEAD's keys only those the changes touched can be missing from the tree, so only those are looked up in it.
// `from` comes back complete: the HEAD's version at each entry's key, if any.
std::vector<std::string> changedTreeKeys(const filetree::FileVersionMap& base, const std::vector<filetree::File>& tree,
                                         std::vector<const filetree::FileVersion*>& from,
                                         const std::vector<std::string>& touched) {
  if (from.size() != tree.size()) from.assign(tree.size(), nullptr);
  std::vector<std::string> out;
  for (size_t i = 0; i < tree.size(); ++i) {
    const filetree::File& f = tree[i];
    if (from[i] == nullptr) {
      if (auto b = base.find(f.NormalizedPath); b != base.end()) from[i] = &b->second;
    }
    if (from[i] == nullptr || !filetree::sameFileEntry(*from[i], f)) out.push_back(f.NormalizedPath);
  }
  for (const std::string& key : touched) {
    if (base.contains(key) && treeEntryAt(tree, key) == nullptr) out.push_back(key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// changedTreePathsWith of the new tree, from the keys whose content is unchanged but whose manifest may differ from
// the HEAD's (`restored`, found while choosing the manifests): those not already changed are merged in, ascending.
std::vector<std::string> withRestoredKeys(std::vector<std::string> changedFiles, std::vector<std::string> restored) {
  const size_t known = changedFiles.size();
  std::sort(restored.begin(), restored.end());
  for (std::string& key : restored) {
    if (std::binary_search(changedFiles.begin(), changedFiles.begin() + static_cast<std::ptrdiff_t>(known), key)) {
      continue;
    }
    changedFiles.push_back(std::move(key));
  }
  std::inplace_merge(changedFiles.begin(), changedFiles.begin() + static_cast<std::ptrdiff_t>(known),
                     changedFiles.end());
  return changedFiles;
}

// The entries of the new tree that the Save's checks and events look up: those at the changed keys and their
// parents, those below a changed key that is not a directory (a file replacing a folder is checked against what
// stays below it) and those at the selected keys. Indexing only these spares a copy of every entry.
filetree::FileMap treeEntriesLookedUp(const std::vector<filetree::File>& tree, const std::vector<std::string>& changed,
                                      const selectableDrafts& selected) {
  filetree::FileMap out;
  const auto add = [&](std::string_view key) {
    if (out.contains(std::string(key))) return;
    if (const filetree::File* f = treeEntryAt(tree, key)) out.emplace(f->NormalizedPath, *f);
  };
  for (const std::string& key : changed) {
    add(key);
    add(pathrules::ParentOf(key));
    auto it = out.find(key);
    if (it == out.end() || it->second.IsDirectory) continue;
    const std::string prefix = key + "/";
    auto below = std::lower_bound(tree.begin(), tree.end(), prefix, [](const filetree::File& e, const std::string& k) {
      return e.NormalizedPath < k;
    });
    for (; below != tree.end() && below->NormalizedPath.compare(0, prefix.size(), prefix) == 0; ++below) {
      add(below->NormalizedPath);
    }
  }
  for (const auto& sel : selected) {
    if (!sel.second.draft.NewNormalizedPath.empty()) add(sel.second.draft.NewNormalizedPath);
  }
  return out;
}

// What a Save builds over every entry of the Doveza. Nothing reads these lists once the Save has published, and
// freeing tens of thousands of entries costs as much as some of its steps: they are freed off the Save's path.
struct saveLists {
  filetree::FileMap working;
  std::vector<filetree::File> tree;
  filetree::FileMap treeMap;
  contentIndex byContent;  // never read while freed
  std::map<std::string, std::string> manifests;
  filetree::ManifestMap manifestMap;
  filetree::sharedFileSnapshot snapshot;
  std::vector<PreparedCommitFile> files;
};

// Hands the lists to the handle's releaser; a handle without one frees them here.
void releaseOffPath(repository::Repository& repo, saveLists lists) {
  if (repo.releaser) repo.releaser->Release(std::move(lists));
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

  saveLists lists;
  // The list is only the source of the map: its entries move into it rather than being copied.
  std::vector<filetree::File> workingList = scan::withParentDirectories(std::move(in.files));
  filetree::FileMap& working = lists.working;
  working.reserve(workingList.size());
  for (filetree::File& f : workingList) {
    filetree::File& slot = working[f.NormalizedPath];
    slot = std::move(f);
  }
  workingList = {};

  auto local = repository::refCommitID(ctx, repo, refs::HeadRef);
  if (!local) return Fail(local.error());
  std::string head = repository::optionalObjectIdHex(local->commitID);
  bool rebased = false;
  std::optional<objects::ObjectId> rebasedOnto;  // the shared HEAD a rebase moves onto; none: the ref is absent
  if (hooks.RebaseOntoHead) {
    const std::vector<std::string> names = {std::string(refs::HeadRef)};
    auto shared = repository::sharedFileRefs(repo, names);
    if (!shared) return Fail(shared.error());
    const std::string sharedHead = (*shared)[std::string(refs::HeadRef)];
    if (sharedHead != in.expectedHead) {
      if (!sharedHead.empty()) {
        auto imported = repository::importFileCommitObject(ctx, repo, sharedHead);
        if (!imported) return Fail(imported.error());
        rebasedOnto = *imported;
      }
      head = sharedHead;
      rebased = true;
    }
  }
  if (!rebased && head != in.expectedHead) return Fail(refreshed());
  // The head the commit goes onto as an id: the local row's, or the shared HEAD a rebase imported.
  const std::optional<objects::ObjectId> parentID = rebased ? rebasedOnto : local->commitID;

  // The rows a previous Save on this handle left for its commit are taken rather than read. The handle keeps no
  // rows while the Save runs: only a Save that publishes leaves the rows of its commit behind.
  filetree::FileVersionMap base;
  repository::fileRowsCache known = std::move(repo.knownFileRows);
  repo.knownFileRows.clear();
  if (!head.empty() && known.holds(head)) {
    base = std::move(known.rows);
  } else if (!head.empty()) {
    auto headID = repository::projectedCommitID(head);
    if (!headID) return Fail(headID.error());
    auto rows = repository::fileVersionsForCommit(ctx, repo, *headID);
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
    if (Status st = hooks.RebaseOntoHead(rebasedOnto); !st) return st;
    in.expectedHead = head;
  }

  std::vector<std::string> touched;
  std::vector<const filetree::FileVersion*> from;
  std::vector<filetree::File>& tree = lists.tree;
  tree = buildNewTree(base, working, all, selected, touched, from);

  // Where the new tree differs from the HEAD's, found once: the checks, the events and the trees to rewrite all
  // look only there.
  std::vector<std::string> changedFiles = changedTreeKeys(base, tree, from, touched);
  filetree::FileMap& treeMap = lists.treeMap;
  treeMap = treeEntriesLookedUp(tree, changedFiles, selected);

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
    contentIndex& byContent = lists.byContent;
    byContent.reset(base.size());
    for (const auto& v : base) {
      if (!v.second.IsDirectory && !v.second.ManifestHash.empty()) {
        byContent.emplace(contentKey(v.second.ContentHash, v.second.SizeBytes), v.second.ManifestHash);
      }
    }
    // Files to store, each content once: a second copy of the same content takes the first one's manifest.
    std::unordered_map<contentKey, size_t, contentKeyHash> storing;
    std::vector<const filetree::File*> toStore;
    std::vector<std::pair<size_t, size_t>> storedFor;  // entry of the tree -> position in toStore
    std::map<std::string, std::string>& manifests = lists.manifests;
    // The keys of the HEAD whose manifest the new tree names differently, noted as each manifest is chosen rather
    // than by comparing every entry again afterwards. A reused manifest is mostly the HEAD's own string at that key.
    std::vector<std::string> restored;
    const auto noteManifest = [&](size_t i, std::string_view manifest) {
      const filetree::FileVersion* was = from[i];
      if (was != nullptr && manifest.data() != was->ManifestHash.data() && manifest != was->ManifestHash) {
        restored.push_back(tree[i].NormalizedPath);
      }
    };
    for (size_t i = 0; i < tree.size(); ++i) {
      const filetree::File& f = tree[i];
      if (f.IsDirectory) continue;
      const contentKey content(f.ContentHash, f.SizeBytes);
      if (auto again = storing.find(content); again != storing.end()) {
        storedFor.emplace_back(i, again->second);
        continue;
      }
      const std::string_view* reuse = byContent.find(content);
      if (reuse != nullptr) {
        if (selectedNewKeys.count(f.NormalizedPath) == 0 || store.verifyStoredManifest(ctx, *reuse)) {
          // The tree is in key order, so each key goes in at the end.
          manifests.emplace_hint(manifests.end(), f.NormalizedPath, *reuse);
          noteManifest(i, *reuse);
          continue;
        }
      }
      storing.emplace(content, toStore.size());
      storedFor.emplace_back(i, toStore.size());
      toStore.push_back(&f);
    }
    // Storing a file is mostly waiting on system calls (create, write, read back, rename), so several files are
    // stored at once; their objects still go through the one batch.
    const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kStoreWorkers);
    auto stored = store.storeFileManifestsTracked(ctx, &created, toStore, workers, repo.beforeStoreSelectedManifest);
    if (!stored) return fail(stored.error());
    for (const auto& s : storedFor) {
      const std::string& manifest = manifests[tree[s.first].NormalizedPath] = (*stored)[s.second].Hash.Hex();
      noteManifest(s.first, manifest);
    }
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
      snapshot.ParentCommitID = parentID;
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
    lists.manifestMap = filetree::ManifestMap(manifests.begin(), manifests.end());
    const filetree::ManifestMap& manifestMap = lists.manifestMap;
    // Only the trees are written from these versions, and trees carry no version identities.
    lists.snapshot = filetree::buildSharedFileTree(tree, manifestMap, events, /*identities=*/false);
    const filetree::sharedFileSnapshot& snapshot = lists.snapshot;
    // With a parent only the directories on changed paths get new tree objects.
    std::optional<filetree::incrementalTreeBase> hint;
    if (parentRoot) {
      hint = filetree::incrementalTreeBase{*parentRoot,
                                           withRestoredKeys(std::move(changedFiles), std::move(restored))};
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
    prepared.ParentCommitID = parentID;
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
    lists.files = std::move(prepared.Files);
    if (st) {
      if (publisher.knownFileRows.holds(published.CommitID.Hex())) {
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
  releaseOffPath(repo, std::move(lists));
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
