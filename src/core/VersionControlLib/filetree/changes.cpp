#include "core/VersionControlLib/filetree/changes.h"

#include <algorithm>
#include <deque>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/VersionControlLib/commit/commit.h"
#include "core/VersionControlLib/filetree/tree.h"
#include "core/VersionControlLib/folderclock/folderclock.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/uuid.h"
#include "core/json/json.h"
#include "core/json/recordreader.h"

namespace quillomar::filetree {

namespace changes_detail {

// A changes object nests three levels (record, list, entry); anything deeper is refused by the tokenizer long
// before it could cost anything.
constexpr size_t kMaxNesting = 8;

changeEventDraft Added(const File& f) {
  changeEventDraft e;
  e.ChangeType = std::string(changeTypeAdded);
  e.Path = f.Path;
  e.NewNormalizedPath = f.NormalizedPath;
  e.NewContentHash = f.ContentHash;
  e.SizeDelta = f.SizeBytes;
  return e;
}

changeEventDraft Deleted(const FileVersion& v) {
  changeEventDraft e;
  e.ChangeType = std::string(changeTypeDeleted);
  e.Path = v.Path;
  e.OldPath = v.Path;
  e.OldNormalizedPath = v.NormalizedPath;
  e.OldContentHash = v.ContentHash;
  e.SizeDelta = -v.SizeBytes;
  return e;
}

changeEventDraft Changed(std::string_view type, const FileVersion& v, const File& f) {
  changeEventDraft e;
  e.ChangeType = std::string(type);
  e.Path = f.Path;
  e.OldPath = v.Path;
  e.NewNormalizedPath = f.NormalizedPath;
  e.OldNormalizedPath = v.NormalizedPath;
  e.OldContentHash = v.ContentHash;
  e.NewContentHash = f.ContentHash;
  e.SizeDelta = f.SizeBytes - v.SizeBytes;
  return e;
}

bool Unchanged(const FileVersion& v, const File& f) {
  return v.IsDirectory == f.IsDirectory && v.ContentHash == f.ContentHash && v.SizeBytes == f.SizeBytes;
}

// ---- Canonical writing: the members in byte order of their keys ----

void AppendEntry(std::string& out, const fileChange& c) {
  out.append("{\"changeType\":");
  json::AppendQuoted(out, c.ChangeType);
  if (!c.NewContentHash.empty()) {
    out.append(",\"newContentHash\":");
    json::AppendQuoted(out, c.NewContentHash);
  }
  if (!c.OldContentHash.empty()) {
    out.append(",\"oldContentHash\":");
    json::AppendQuoted(out, c.OldContentHash);
  }
  if (!c.OldPath.empty()) {
    out.append(",\"oldPath\":");
    json::AppendQuoted(out, c.OldPath);
  }
  out.append(",\"path\":");
  json::AppendQuoted(out, c.Path);
  out.append(",\"sizeDelta\":");
  json::AppendInt(out, c.SizeDelta);
  out.push_back('}');
}

Result<std::string> Encode(const std::vector<fileChange>& changes, size_t reserve) {
  QUILLOMAR_TRY(validateFileChanges(changes));
  std::string out;
  out.reserve(reserve);
  out.append("{\"changes\":[");
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendEntry(out, changes[i]);
  }
  out.append("],\"formatVersion\":1}");
  if (out.size() > static_cast<size_t>(maximumFileChangesBytes)) {
    return Failf("file changes exceed the metadata limit");
  }
  return out;
}

// ---- Strict reading ----

// "<key>: <message>", keeping the failure as the cause.
Error At(std::string_view where, const Error& err) { return Errorf("%s: %w", where, err); }

Status ReadEntry(json::RecordReader& in, const json::Token& first, fileChange& c) {
  return in.Members(first, "fileChange", [&](const std::string& key) -> Status {
    auto v = in.Next();
    if (!v) return Fail(v.error());
    Status st = Ok();
    if (key == "changeType") {
      st = in.Text(*v, c.ChangeType);
    } else if (key == "path") {
      st = in.Text(*v, c.Path);
    } else if (key == "oldPath") {
      st = in.Text(*v, c.OldPath);
    } else if (key == "oldContentHash") {
      st = in.Text(*v, c.OldContentHash);
    } else if (key == "newContentHash") {
      st = in.Text(*v, c.NewContentHash);
    } else if (key == "sizeDelta") {
      st = in.Int(*v, c.SizeDelta);
    } else {
      return Fail(json::UnknownFieldError(key));
    }
    if (!st) return Fail(At(key, st.error()));
    return Ok();
  });
}

// Reading stopped at more entries than a list may hold.
const Error& ErrTooManyChanges() {
  static const Error err = NewSentinel("too many file changes");
  return err;
}

Status ReadRecord(json::RecordReader& in, int64_t& formatVersion, std::vector<fileChange>& changes) {
  auto first = in.Next();
  if (!first) return Fail(first.error());
  return in.Members(*first, "fileChanges", [&](const std::string& key) -> Status {
    auto v = in.Next();
    if (!v) return Fail(v.error());
    if (key == "formatVersion") {
      if (auto st = in.Int(*v, formatVersion); !st) return Fail(At(key, st.error()));
      return Ok();
    }
    if (key != "changes") return Fail(json::UnknownFieldError(key));
    // Validation refuses an over-long list anyway; stop before holding all of a 16 MiB payload's entries.
    changes.clear();
    return in.Elements(*v, "[]fileChange", [&](size_t i) -> Status {
      auto item = in.Next();
      if (!item) return Fail(item.error());
      if (i >= static_cast<size_t>(maximumFileChanges)) return Fail(ErrTooManyChanges());
      if (auto st = ReadEntry(in, *item, changes.emplace_back()); !st) {
        return Fail(At(Format("changes[%d]", i), st.error()));
      }
      return Ok();
    });
  });
}

bool IsLowerHexHash(std::string_view h) { return validTreeHash(h); }

// The events from the modifications found so far and the entries on one side only: added and deleted entries
// are paired into renames, and everything is put in event order.
std::vector<changeEventDraft> Paired(std::vector<changeEventDraft> events, std::vector<const File*> added,
                                     std::vector<const FileVersion*> deleted) {
  // The maps are keyed by comparison key; the records' own keys are what the events carry, so order by those.
  std::sort(deleted.begin(), deleted.end(),
            [](const FileVersion* a, const FileVersion* b) { return a->NormalizedPath < b->NormalizedPath; });
  std::sort(added.begin(), added.end(),
            [](const File* a, const File* b) { return a->NormalizedPath < b->NormalizedPath; });

  std::unordered_map<std::string, std::deque<size_t>> byHash;  // content hash -> indexes into `deleted`
  for (size_t i = 0; i < deleted.size(); ++i) {
    if (!deleted[i]->ContentHash.empty()) byHash[deleted[i]->ContentHash].push_back(i);
  }
  std::vector<bool> paired(deleted.size(), false);
  for (const File* f : added) {
    if (!f->ContentHash.empty()) {
      auto q = byHash.find(f->ContentHash);
      if (q != byHash.end() && !q->second.empty()) {
        const size_t i = q->second.front();
        q->second.pop_front();
        paired[i] = true;
        events.push_back(Changed(changeTypeRenamed, *deleted[i], *f));
        continue;
      }
    }
    events.push_back(Added(*f));
  }
  for (size_t i = 0; i < deleted.size(); ++i) {
    if (!paired[i]) events.push_back(Deleted(*deleted[i]));
  }

  std::sort(events.begin(), events.end(), [](const changeEventDraft& a, const changeEventDraft& b) {
    return std::tie(a.NewNormalizedPath, a.OldNormalizedPath, a.ChangeType) <
           std::tie(b.NewNormalizedPath, b.OldNormalizedPath, b.ChangeType);
  });
  return events;
}

// The events without identities.
std::vector<changeEventDraft> Events(const FileVersionMap& old, const FileMap& current) {
  std::vector<changeEventDraft> events;
  std::vector<const File*> added;
  for (const auto& [key, f] : current) {
    auto it = old.find(key);
    if (it == old.end()) {
      added.push_back(&f);
    } else if (!Unchanged(it->second, f)) {
      events.push_back(Changed(changeTypeModified, it->second, f));
    }
  }
  std::vector<const FileVersion*> deleted;
  for (const auto& [key, v] : old) {
    if (!current.contains(key)) deleted.push_back(&v);
  }
  return Paired(std::move(events), std::move(added), std::move(deleted));
}

// The same events, looking only at the given keys: a Save already knows where its lists differ, and walking both
// lists again would cost time in proportion to the whole Doveza rather than to its changes.
std::vector<changeEventDraft> EventsAt(const FileVersionMap& old, const FileMap& current,
                                       const std::vector<std::string>& keys) {
  std::vector<changeEventDraft> events;
  std::vector<const File*> added;
  std::vector<const FileVersion*> deleted;
  for (const std::string& key : keys) {
    auto c = current.find(key);
    auto o = old.find(key);
    if (c != current.end() && o == old.end()) {
      added.push_back(&c->second);
    } else if (c == current.end() && o != old.end()) {
      deleted.push_back(&o->second);
    } else if (c != current.end() && !Unchanged(o->second, c->second)) {
      events.push_back(Changed(changeTypeModified, o->second, c->second));
    }
  }
  return Paired(std::move(events), std::move(added), std::move(deleted));
}


// Commits may hold ids in upper case; the store and the tree reader know objects by their lower-case ids.
std::string LowerID(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The root tree a commit names, in either letter case; none when it names no tree (compared as an empty tree), and
// text that is no tree id at all is refused as the tree reader refuses a bad reference.
Result<std::optional<objects::ObjectId>> CommitTreeOf(const commit::SharedCommit& c) {
  if (c.TargetHash.empty()) return std::optional<objects::ObjectId>();
  auto id = ParseTreeReference(LowerID(c.TargetHash));
  if (!id) return Fail(id.error());
  return std::optional<objects::ObjectId>(*id);
}

// The entries at which two commit trees differ in a way that makes an event, as the two file lists that
// buildChangeEvents compares. Entries that differ only in spelling or metadata, and every entry of a subtree that
// the trees share, make no event and pair with nothing, so they are left out.
struct treeChanges {
  FileVersionMap old;
  FileMap current;
};

Status Collect(directoryTreeReader& reader, const std::optional<objects::ObjectId>& oldRoot,
               const std::optional<objects::ObjectId>& newRoot, treeChanges& out) {
  return reader.diff({oldRoot, newRoot}, [&](std::span<const std::optional<directoryTreeEntryAt>> slots) -> Status {
    const auto& before = slots[0];
    const auto& after = slots[1];
    FileVersion v;
    File f;
    if (before) {
      v.Path = before->Path();
      v.NormalizedPath = before->NormalizedPath();
      v.ContentHash = before->Entry.ContentHash;
      v.SizeBytes = before->Entry.SizeBytes;
      v.IsDirectory = before->Entry.isDirectory();
    }
    if (after) {
      f.Path = after->Path();
      f.NormalizedPath = after->NormalizedPath();
      f.ContentHash = after->Entry.ContentHash;
      f.SizeBytes = after->Entry.SizeBytes;
      f.IsDirectory = after->Entry.isDirectory();
    }
    if (before && after && Unchanged(v, f)) return Ok();
    if (before) {
      std::string key = v.NormalizedPath;
      out.old.emplace(std::move(key), std::move(v));
    }
    if (after) {
      std::string key = f.NormalizedPath;
      out.current.emplace(std::move(key), std::move(f));
    }
    return Ok();
  });
}

}  // namespace changes_detail

std::vector<changeEventDraft> buildChangeEvents(const FileVersionMap& old, const FileMap& current) {
  std::vector<changeEventDraft> events = changes_detail::Events(old, current);
  for (changeEventDraft& e : events) {
    // Without a random source the identity stays empty; recording callers replace identities in any case.
    if (auto id = NewV4()) e.ID = id->String();
  }
  return events;
}

std::vector<changeEventDraft> committedChangeEvents(std::string_view folderPath, std::string_view baseCommitID,
                                                    const FileVersionMap& old, const FileMap& current) {
  std::vector<changeEventDraft> events = changes_detail::Events(old, current);
  for (changeEventDraft& e : events) {
    e.ID = folderclock::FolderNewID(folderPath, {"change", baseCommitID, e.ChangeType, e.OldNormalizedPath,
                                                 e.NewNormalizedPath, e.OldContentHash, e.NewContentHash});
  }
  return events;
}

std::vector<changeEventDraft> committedChangeEventsAt(std::string_view folderPath, std::string_view baseCommitID,
                                                      const FileVersionMap& old, const FileMap& current,
                                                      const std::vector<std::string>& changed) {
  std::vector<changeEventDraft> events = changes_detail::EventsAt(old, current, changed);
  for (changeEventDraft& e : events) {
    e.ID = folderclock::FolderNewID(folderPath, {"change", baseCommitID, e.ChangeType, e.OldNormalizedPath,
                                                 e.NewNormalizedPath, e.OldContentHash, e.NewContentHash});
  }
  return events;
}

fileChange fileChangeFor(const changeEventDraft& e) {
  return fileChange{e.ChangeType, e.Path, e.OldPath, e.OldContentHash, e.NewContentHash, e.SizeDelta};
}

Status validateFileChanges(const std::vector<fileChange>& changes) {
  if (changes.empty() || changes.size() > static_cast<size_t>(maximumFileChanges)) {
    return Failf("file changes must list 1 to %d changes", maximumFileChanges);
  }
  for (const fileChange& c : changes) {
    if (!pathrules::validatePortableFilePath(c.Path)) return Failf("invalid file change path %q", c.Path);
    if (!c.OldPath.empty() && !pathrules::validatePortableFilePath(c.OldPath)) {
      return Failf("invalid file change path %q", c.OldPath);
    }
    if ((!c.OldContentHash.empty() && !changes_detail::IsLowerHexHash(c.OldContentHash)) ||
        (!c.NewContentHash.empty() && !changes_detail::IsLowerHexHash(c.NewContentHash))) {
      return Failf("invalid file change content hash for %q", c.Path);
    }
    if (c.ChangeType == changeTypeAdded) {
      if (!c.OldPath.empty() || !c.OldContentHash.empty()) return Failf("invalid added change %q", c.Path);
    } else if (c.ChangeType == changeTypeDeleted) {
      if (c.OldPath.empty() || !c.NewContentHash.empty()) return Failf("invalid deleted change %q", c.Path);
    } else if (c.ChangeType == changeTypeModified || c.ChangeType == changeTypeRenamed) {
      if (c.OldPath.empty()) return Failf("invalid %s change %q", c.ChangeType, c.Path);
    } else {
      return Failf("invalid file change type %q", c.ChangeType);
    }
  }
  return Ok();
}

Result<std::string> encodeFileChanges(const std::vector<fileChange>& changes) {
  return changes_detail::Encode(changes, 64 + changes.size() * 200);
}

Result<std::vector<fileChange>> decodeFileChanges(std::string_view payload) {
  if (payload.size() > static_cast<size_t>(maximumFileChangesBytes)) {
    return Failf("file changes exceed the metadata limit");
  }
  json::RecordReaderOptions options;
  options.tokens.limits.maxDepth = changes_detail::kMaxNesting;
  json::RecordReader in(payload, options);
  int64_t formatVersion = 0;
  std::vector<fileChange> changes;
  if (auto st = changes_detail::ReadRecord(in, formatVersion, changes); !st) {
    if (Is(st.error(), changes_detail::ErrTooManyChanges())) {
      return Failf("file changes must list 1 to %d changes", maximumFileChanges);
    }
    return Failf("decode file changes: %w", st.error());
  }
  if (!in.AtEnd()) return Failf("file changes have trailing JSON");
  if (formatVersion != fileChangesFormatVersion) return Failf("invalid file changes format");
  QUILLOMAR_TRY(validateFileChanges(changes));
  auto canonical = changes_detail::Encode(changes, payload.size());
  if (!canonical) return Fail(canonical.error());
  if (*canonical != payload) return Failf("file changes are not canonical");
  return changes;
}

Result<std::optional<objects::PutResult>> putFileChanges(const Context& ctx, const objects::ObjectStore& store,
                                                         const std::vector<changeEventDraft>& events) {
  if (events.empty()) return std::optional<objects::PutResult>();
  std::vector<fileChange> changes;
  changes.reserve(events.size());
  for (const changeEventDraft& e : events) changes.push_back(fileChangeFor(e));
  auto payload = encodeFileChanges(changes);
  if (!payload) return Fail(payload.error());
  auto put = store.PutResultWithCompression(ctx, objects::ObjectTypeChanges, *payload, objects::CompressionAuto);
  if (!put) return Fail(put.error());
  return std::optional<objects::PutResult>(*put);
}

Result<std::vector<fileChange>> readFileChanges(const ObjectReadFunc& read,
                                                const std::optional<objects::ObjectId>& id) {
  if (!id) return std::vector<fileChange>{};
  auto object = read(*id);
  if (!object) return Failf("read file changes %s: %w", id->Hex(), object.error());
  if (object->type != objects::ObjectTypeChanges || objects::objectIdOf(object->type, object->payload) != *id) {
    return Failf("file changes %s are damaged", id->Hex());
  }
  return decodeFileChanges(object->payload);
}

Result<std::vector<fileChange>> readFileChanges(const ObjectReadFunc& read, std::string_view id) {
  if (id.empty()) return std::vector<fileChange>{};
  // A successful parse means the text is the lower-case hex, so the messages below name it as given.
  auto parsed = objects::ParseObjectIdToRead(id);
  if (!parsed) return Failf("read file changes %s: %w", id, parsed.error());
  return readFileChanges(read, std::optional<objects::ObjectId>(*parsed));
}

Status VerifyFileCommitChanges(const ObjectReadFunc& read, std::shared_ptr<PortableTreeBudget> budget,
                               const std::optional<objects::ObjectId>& parentRoot, const commit::SharedCommit& c) {
  auto root = changes_detail::CommitTreeOf(c);
  if (!root) return Fail(root.error());
  directoryTreeReader reader(read, std::move(budget));
  changes_detail::treeChanges trees;
  QUILLOMAR_TRY(changes_detail::Collect(reader, parentRoot, *root, trees));
  const std::vector<changeEventDraft> events = changes_detail::Events(trees.old, trees.current);
  auto listed = readFileChanges(read, changes_detail::LowerID(c.Changes));
  if (!listed) return Fail(listed.error());
  bool same = listed->size() == events.size();
  for (size_t i = 0; same && i < events.size(); ++i) same = (*listed)[i] == fileChangeFor(events[i]);
  if (!same) return Failf("file commit lists changes that differ from its trees");
  return Ok();
}

Status checkFileCommitSyncs(const Context& ctx, const objects::ObjectStore& store, const commit::SharedCommit& c) {
  std::optional<objects::ObjectId> parentRoot;
  if (!c.Parents.empty()) {
    auto parentId = objects::ParseObjectIdToRead(changes_detail::LowerID(c.Parents.front()));
    if (!parentId) return Fail(parentId.error());
    commit::SharedCommit parent;
    QUILLOMAR_TRY(commit::ReadCommit(ctx, store, *parentId, parent));
    auto parsed = changes_detail::CommitTreeOf(parent);
    if (!parsed) return Fail(parsed.error());
    parentRoot = *parsed;
  }
  const ObjectReadFunc read = [&store, &ctx](const objects::ObjectId& id) { return store.Get(ctx, id); };
  auto st = VerifyFileCommitChanges(read, NewPortableTreeBudget(), parentRoot, c);
  if (!st && Is(st.error(), ErrFolderTooLarge())) {
    return Failf("this Save changes too much to sync at once, save fewer changes at a time: %w", st.error());
  }
  return st;
}

}  // namespace quillomar::filetree
