#include "core/VersionControlLib/filetree/reader.h"

#include <algorithm>
#include <utility>

#include "core/VersionControlLib/objects/envelope.h"
#include "core/VersionControlLib/pathrules/pathrules.h"

namespace quillomar::filetree {

namespace reader_detail {

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  out.push_back('/');
  out.append(name);
  return out;
}

Error PathTooLong() { return Errorf("directory tree path exceeds the portable length"); }

}  // namespace reader_detail

const Error& ErrFolderTooLarge() {
  static const Error err = NewSentinel("the Doveza is too large");
  return err;
}

std::shared_ptr<PortableTreeBudget> NewPortableTreeBudget() {
  return std::make_shared<PortableTreeBudget>(PortableTreeBudget{portableTreeEntryBudget});
}

std::string directoryTreeEntryAt::Path() const { return reader_detail::Join(Directory, Entry.Name); }
std::string directoryTreeEntryAt::NormalizedPath() const {
  return reader_detail::Join(NormalizedDirectory, Entry.normalized);
}

Status checkTreePathLength(std::string_view directory, std::string_view name) {
  const size_t length = name.size() + (directory.empty() ? 0 : directory.size() + 1);
  if (length > maximumTreePathBytes) return Fail(reader_detail::PathTooLong());
  return Ok();
}

Result<std::vector<std::string>> splitTreePath(std::string_view path) {
  std::vector<std::string> parts;
  if (path.empty() || path == ".") return parts;
  auto key = pathrules::validatePortableFilePath(path);
  if (!key) return Fail(key.error());
  std::string_view rest = *key;
  for (;;) {
    const size_t slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

bool sameDirectoryTreeEntries(std::span<const std::optional<directoryTreeEntryAt>> slots) {
  if (slots.empty()) return false;
  const bool present = slots[0].has_value();
  for (const auto& s : slots.subspan(1)) {
    if (s.has_value() != present) return false;
    if (present && !sameDirectoryTreeEntry(slots[0]->Entry, s->Entry)) return false;
    // A directory whose contents changed differs too, although its entries compare equal.
    if (present && slots[0]->Entry.Tree != s->Entry.Tree) return false;
  }
  return true;
}

directoryTreeReader::directoryTreeReader(ObjectReadFunc read, std::shared_ptr<PortableTreeBudget> budget)
    : read_(std::move(read)), budget_(std::move(budget)) {}

Status directoryTreeReader::spend(int64_t n) {
  if (!budget_) return Ok();
  if (reserved_ > 0) {
    const int64_t covered = std::min(reserved_, n);
    reserved_ -= covered;
    n -= covered;
    if (n == 0) return Ok();
  }
  if (budget_->remaining < n) {
    budget_->remaining = 0;
    return Failf("%w: its trees list more than %d entries", ErrFolderTooLarge(), portableTreeEntryBudget);
  }
  budget_->remaining -= n;
  return Ok();
}

Result<std::shared_ptr<const directoryTree>> directoryTreeReader::read(const objects::ObjectId& id) {
  if (auto it = cache_.find(id); it != cache_.end()) return it->second;
  auto object = read_(id);
  if (!object) return Failf("read directory tree %s: %w", id.Hex(), object.error());
  // The reader may be handed anything (a store that does not verify, a cache): the bytes are checked here.
  if (object->type != objects::ObjectTypeTree || objects::objectIdOf(object->type, object->payload) != id) {
    return Failf("directory tree %s is damaged", id.Hex());
  }
  auto tree = decodeDirectoryTree(object->payload);
  if (!tree) return Failf("directory tree %s: %w", id.Hex(), tree.error());
  auto shared = std::make_shared<const directoryTree>(std::move(*tree));
  cache_.emplace(id, shared);
  return shared;
}

Result<std::shared_ptr<const directoryTree>> directoryTreeReader::readRoot(const objects::ObjectId& id) {
  auto tree = read(id);
  if (!tree) return tree;
  if (!roots_.contains(id)) {
    QUILLOMAR_TRY(validateRootDirectoryTree((*tree)->Entries));
    roots_.emplace(id);
  }
  return tree;
}

Result<std::shared_ptr<const directoryTree>> directoryTreeReader::readAt(const objects::ObjectId& id,
                                                                         std::string_view directory) {
  return directory.empty() ? readRoot(id) : read(id);
}

Result<std::optional<directoryTreeEntryAt>> directoryTreeReader::lookup(const objects::ObjectId& root,
                                                                       std::string_view path) {
  auto parts = splitTreePath(path);
  if (!parts || parts->empty()) return Failf("invalid directory tree lookup path");
  objects::ObjectId id = root;
  std::string directory;
  std::string normalizedDirectory;
  for (size_t i = 0; i < parts->size(); ++i) {
    QUILLOMAR_TRY(spend(1));
    auto tree = readAt(id, directory);
    if (!tree) return Fail(tree.error());
    const directoryTreeEntry* e = (*tree)->find((*parts)[i]);
    if (e == nullptr) return std::optional<directoryTreeEntryAt>();
    QUILLOMAR_TRY(checkTreePathLength(directory, e->Name));
    if (i + 1 == parts->size())
      return std::optional<directoryTreeEntryAt>(directoryTreeEntryAt{directory, normalizedDirectory, *e});
    if (!e->isDirectory()) return std::optional<directoryTreeEntryAt>();
    id = e->subtreeID();
    directory = reader_detail::Join(directory, e->Name);
    normalizedDirectory = reader_detail::Join(normalizedDirectory, e->normalized);
  }
  return std::optional<directoryTreeEntryAt>();  // not reached: the list is not empty
}

Result<std::optional<std::vector<directoryTreeEntryAt>>> directoryTreeReader::readDirectory(
    const objects::ObjectId& root, std::string_view path) {
  using Listing = std::optional<std::vector<directoryTreeEntryAt>>;
  auto parts = splitTreePath(path);
  if (!parts) return Fail(parts.error());
  objects::ObjectId id = root;
  std::string directory;
  std::string normalizedDirectory;
  if (!parts->empty()) {
    auto found = lookup(root, path);
    if (!found) return Fail(found.error());
    if (!*found || !(*found)->Entry.isDirectory()) return Listing();
    id = (*found)->Entry.subtreeID();
    directory = (*found)->Path();
    normalizedDirectory = (*found)->NormalizedPath();
  }
  auto tree = readAt(id, directory);
  if (!tree) return Fail(tree.error());
  std::vector<directoryTreeEntryAt> out;
  out.reserve((*tree)->Entries.size());
  for (const directoryTreeEntry& e : (*tree)->Entries) {
    QUILLOMAR_TRY(checkTreePathLength(directory, e.Name));
    out.push_back(directoryTreeEntryAt{directory, normalizedDirectory, e});
  }
  return Listing(std::move(out));
}

Status directoryTreeReader::walkAt(const objects::ObjectId& id, std::string_view directory,
                                   std::string_view normalizedDirectory, const TreeWalkVisitor& visit) {
  // Depth first without recursion: a frame per directory on the way down.
  struct frame {
    std::shared_ptr<const directoryTree> tree;
    size_t next = 0;
    std::string directory;
    std::string normalizedDirectory;
  };
  std::vector<frame> stack;
  const auto open = [&](const objects::ObjectId& treeID, std::string dir, std::string key) -> Status {
    auto tree = readAt(treeID, dir);
    if (!tree) return Fail(tree.error());
    QUILLOMAR_TRY(spend(static_cast<int64_t>((*tree)->Entries.size())));
    stack.push_back(frame{std::move(*tree), 0, std::move(dir), std::move(key)});
    return Ok();
  };
  QUILLOMAR_TRY(reserveTree(id));
  QUILLOMAR_TRY(open(id, std::string(directory), std::string(normalizedDirectory)));
  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.next == f.tree->Entries.size()) {
      stack.pop_back();
      continue;
    }
    const directoryTreeEntry& e = f.tree->Entries[f.next++];
    QUILLOMAR_TRY(checkTreePathLength(f.directory, e.Name));
    directoryTreeEntryAt at{f.directory, f.normalizedDirectory, e};
    QUILLOMAR_TRY(visit(at));
    if (e.isDirectory()) {
      QUILLOMAR_TRY(open(e.subtreeID(), at.Path(), at.NormalizedPath()));  // `f` is not used after this
    }
  }
  return Ok();
}

struct directoryTreeReader::diffFrame {
  std::vector<std::shared_ptr<const directoryTree>> trees;  // null for an absent side
  std::vector<size_t> next;
  std::vector<std::string> directories;  // spelled, per side
  std::string key;                       // the directory's comparison key
};

Status directoryTreeReader::startDiff(std::vector<diffFrame>& stack,
                                      const std::vector<std::optional<objects::ObjectId>>& ids,
                                      const std::vector<std::string>& directories, std::string key) {
  using Side = std::optional<objects::ObjectId>;
  if (std::all_of(ids.begin(), ids.end(), [&](const Side& id) { return id == ids[0]; })) {
    if (!ids[0]) return Ok();
    return checkRespelledSubtree(*ids[0], directories);
  }
  // A subtree present on one side only is walked whole: reserve it at once, so that shared subtrees expanding past
  // the budget are refused before the visitor sees any of them.
  if (std::count_if(ids.begin(), ids.end(), [](const Side& id) { return id.has_value(); }) == 1) {
    for (const Side& id : ids) {
      if (id) QUILLOMAR_TRY(reserveTree(*id));
    }
  }
  diffFrame f;
  f.trees.resize(ids.size());
  f.next.assign(ids.size(), 0);
  f.directories = directories;
  f.key = std::move(key);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!ids[i]) continue;
    auto tree = readAt(*ids[i], directories[i]);
    if (!tree) return Fail(tree.error());
    QUILLOMAR_TRY(spend(static_cast<int64_t>((*tree)->Entries.size())));
    f.trees[i] = std::move(*tree);
  }
  stack.push_back(std::move(f));
  return Ok();
}

Status directoryTreeReader::diff(const std::vector<std::optional<objects::ObjectId>>& ids,
                                 const TreeDiffVisitor& visit) {
  if (ids.empty()) return Failf("no directory trees to compare");
  const size_t sides = ids.size();
  std::vector<diffFrame> stack;
  QUILLOMAR_TRY(startDiff(stack, ids, std::vector<std::string>(sides), std::string()));
  std::vector<std::optional<directoryTreeEntryAt>> slots(sides);
  std::vector<std::optional<objects::ObjectId>> childIDs(sides);
  std::vector<std::string> childDirectories(sides);
  while (!stack.empty()) {
    diffFrame& f = stack.back();
    // The smallest key among the current entries of all sides.
    const std::string* smallest = nullptr;
    for (size_t i = 0; i < sides; ++i) {
      if (!f.trees[i] || f.next[i] == f.trees[i]->Entries.size()) continue;
      const std::string& k = f.trees[i]->Entries[f.next[i]].normalized;
      if (smallest == nullptr || k < *smallest) smallest = &k;
    }
    if (smallest == nullptr) {
      stack.pop_back();
      continue;
    }
    const std::string nameKey = *smallest;
    bool anyDirectory = false;
    for (size_t i = 0; i < sides; ++i) {
      slots[i].reset();
      childIDs[i].reset();
      childDirectories[i].clear();
      if (!f.trees[i] || f.next[i] == f.trees[i]->Entries.size()) continue;
      const directoryTreeEntry& e = f.trees[i]->Entries[f.next[i]];
      if (e.normalized != nameKey) continue;
      ++f.next[i];
      QUILLOMAR_TRY(checkTreePathLength(f.directories[i], e.Name));
      slots[i] = directoryTreeEntryAt{f.directories[i], f.key, e};
      if (e.isDirectory()) {
        anyDirectory = true;
        childIDs[i] = e.subtreeID();
        childDirectories[i] = reader_detail::Join(f.directories[i], e.Name);
      }
    }
    if (!sameDirectoryTreeEntries(slots)) QUILLOMAR_TRY(visit(slots));
    if (anyDirectory) {
      std::string childKey = reader_detail::Join(f.key, nameKey);
      QUILLOMAR_TRY(startDiff(stack, childIDs, childDirectories, std::move(childKey)));  // may move `f`
    }
  }
  return Ok();
}

Status directoryTreeReader::reserveTree(const objects::ObjectId& id) {
  if (!budget_ || reserved_ > 0) return Ok();
  auto total = expandedEntries(id, 1);
  if (!total) return Fail(total.error());
  QUILLOMAR_TRY(spend(*total));
  reserved_ = *total;
  return Ok();
}

Result<int64_t> directoryTreeReader::expandedEntries(const objects::ObjectId& id, int64_t depth) {
  // Far above any budget, and far below overflow however often it is added to itself.
  constexpr int64_t kSaturated = int64_t{1} << 60;
  if (auto it = expanded_.find(id); it != expanded_.end()) return it->second;
  // No portable path is deeper than 2048 levels; this also bounds the recursion.
  if (2 * depth > static_cast<int64_t>(maximumTreePathBytes)) return Fail(reader_detail::PathTooLong());
  auto tree = read(id);
  if (!tree) return Fail(tree.error());
  int64_t total = static_cast<int64_t>((*tree)->Entries.size());
  for (const directoryTreeEntry& e : (*tree)->Entries) {
    if (!e.isDirectory()) continue;
    auto below = expandedEntries(e.subtreeID(), depth + 1);
    if (!below) return Fail(below.error());
    total = std::min(kSaturated, total + *below);
  }
  expanded_.emplace(id, total);
  return total;
}

Status directoryTreeReader::checkRespelledSubtree(const objects::ObjectId& id,
                                                 const std::vector<std::string>& directories) {
  if (directories.empty()) return Ok();
  size_t longest = 0;
  bool sameLength = true;
  for (const std::string& d : directories) {
    if (d.size() != directories[0].size()) sameLength = false;
    longest = std::max(longest, d.size());
  }
  if (sameLength) return Ok();
  auto below = longestPathBelow(id, 1);
  if (!below) return Fail(below.error());
  if (*below > 0 && static_cast<int64_t>(longest) + 1 + *below > static_cast<int64_t>(maximumTreePathBytes)) {
    return Fail(reader_detail::PathTooLong());
  }
  return Ok();
}

Result<int64_t> directoryTreeReader::longestPathBelow(const objects::ObjectId& id, int64_t depth) {
  if (auto it = longest_.find(id); it != longest_.end()) return it->second;
  // No portable path is deeper than 2048 levels; this also bounds the recursion.
  if (2 * depth > static_cast<int64_t>(maximumTreePathBytes)) return Fail(reader_detail::PathTooLong());
  auto tree = read(id);
  if (!tree) return Fail(tree.error());
  QUILLOMAR_TRY(spend(static_cast<int64_t>((*tree)->Entries.size())));
  int64_t result = 0;
  for (const directoryTreeEntry& e : (*tree)->Entries) {
    int64_t length = static_cast<int64_t>(e.Name.size());
    if (e.isDirectory()) {
      auto below = longestPathBelow(e.subtreeID(), depth + 1);
      if (!below) return Fail(below.error());
      if (*below > 0) length += 1 + *below;
    }
    result = std::max(result, length);
  }
  longest_.emplace(id, result);
  return result;
}

}  // namespace quillomar::filetree
