#include "core/VersionControlLib/filetree/tree.h"

#include <algorithm>
#include <utility>

#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/json/recordreader.h"

namespace quillomar::filetree {

namespace tree_detail {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

size_t ReferenceCount(const directoryTreeEntry& e) {
  size_t n = 0;
  if (!e.Tree.empty()) ++n;
  if (!e.ManifestHash.empty()) ++n;
  if (e.Metadata) n += e.Metadata->Objects.size();
  return n;
}

// ---- Canonical writing ----
// The members of every object are written in byte order of their keys, so the text is the canonical JSON of the
// tree without a sorting pass (the tests hold it against the general canonical writer).

void AppendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

Status AppendMetadata(std::string& out, const FileMetadata& m) {
  out.push_back('{');
  bool first = true;
  if (!m.Data.empty()) {
    auto data = canonicalFileMetadataPayload(m.Data);
    if (!data) return Fail(data.error());
    AppendKey(out, first, "data");
    out.append(*data);
  }
  if (!m.Objects.empty()) {
    AppendKey(out, first, "objects");
    out.push_back('[');
    for (size_t i = 0; i < m.Objects.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::AppendQuoted(out, m.Objects[i]);
    }
    out.push_back(']');
  }
  if (!m.Schema.empty()) {
    AppendKey(out, first, "schema");
    json::AppendQuoted(out, m.Schema);
  }
  out.push_back('}');
  return Ok();
}

Status AppendEntry(std::string& out, const directoryTreeEntry& e) {
  out.push_back('{');
  bool first = true;
  if (!e.ContentHash.empty()) {
    AppendKey(out, first, "contentHash");
    json::AppendQuoted(out, e.ContentHash);
  }
  if (!e.ManifestHash.empty()) {
    AppendKey(out, first, "manifestHash");
    json::AppendQuoted(out, e.ManifestHash);
  }
  if (e.Metadata) {
    AppendKey(out, first, "metadata");
    QUILLOMAR_TRY(AppendMetadata(out, *e.Metadata));
  }
  AppendKey(out, first, "name");
  json::AppendQuoted(out, e.Name);
  if (e.SizeBytes != 0) {
    AppendKey(out, first, "sizeBytes");
    json::AppendInt(out, e.SizeBytes);
  }
  if (!e.Tree.empty()) {
    AppendKey(out, first, "tree");
    json::AppendQuoted(out, e.Tree);
  }
  AppendKey(out, first, "type");
  json::AppendQuoted(out, e.Type);
  out.push_back('}');
  return Ok();
}

Status AppendTree(std::string& out, const std::vector<directoryTreeEntry>& entries) {
  out.append("{\"entries\":[");
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    QUILLOMAR_TRY(AppendEntry(out, entries[i]));
  }
  out.append("],\"formatVersion\":3}");
  return Ok();
}

// ---- Strict reading ----

// "<key>: <message>", keeping the failure as the cause.
Error At(std::string_view where, const Error& err) { return Errorf("%s: %w", where, err); }

Status ReadEntryMember(json::RecordReader& in, std::string_view key, directoryTreeEntry& e) {
  auto v = in.Next();
  if (!v) return Fail(v.error());
  if (key == "name") return in.Text(*v, e.Name);
  if (key == "type") return in.Text(*v, e.Type);
  if (key == "tree") return in.Text(*v, e.Tree);
  if (key == "contentHash") return in.Text(*v, e.ContentHash);
  if (key == "manifestHash") return in.Text(*v, e.ManifestHash);
  if (key == "sizeBytes") return in.Int(*v, e.SizeBytes);
  // "metadata": null leaves the entry without metadata; anything else goes through the strict metadata reader.
  if (v->kind == json::TokenKind::kNull) {
    e.Metadata.reset();
    return Ok();
  }
  FileMetadata m;
  QUILLOMAR_TRY(readFileMetadata(in, *v, m));
  QUILLOMAR_TRY(ValidateFileMetadata(&m));
  e.Metadata = std::move(m);
  return Ok();
}

bool EntryKey(std::string_view key) {
  return key == "name" || key == "type" || key == "tree" || key == "contentHash" || key == "manifestHash" ||
         key == "sizeBytes" || key == "metadata";
}

Status ReadEntry(json::RecordReader& in, const json::Token& first, directoryTreeEntry& e) {
  return in.Members(first, "directoryTreeEntry", [&](const std::string& key) -> Status {
    if (!EntryKey(key)) return Fail(json::UnknownFieldError(key));
    if (auto st = ReadEntryMember(in, key, e); !st) return Fail(At(key, st.error()));
    return Ok();
  });
}

// Reading stopped at more entries than a tree may hold.
const Error& ErrTooManyEntries() {
  static const Error err = NewSentinel("directory tree exceeds portable limits");
  return err;
}

Status ReadTree(json::RecordReader& in, directoryTree& t, bool& entriesPresent) {
  auto first = in.Next();
  if (!first) return Fail(first.error());
  return in.Members(*first, "directoryTree", [&](const std::string& key) -> Status {
    auto v = in.Next();
    if (!v) return Fail(v.error());
    if (key == "formatVersion") {
      if (auto st = in.Int(*v, t.FormatVersion); !st) return Fail(At(key, st.error()));
      return Ok();
    }
    if (key != "entries") return Fail(json::UnknownFieldError(key));
    // A payload that lists more entries than a tree may hold is refused by validation anyway; stop reading early
    // rather than holding all of them (the canonical text of an entry is at least 20 bytes, so 16 MiB could hold
    // far more). A canonical entry takes at least 90 bytes; reserving for that avoids growing a large list step by
    // step.
    t.Entries.clear();
    entriesPresent = v->kind != json::TokenKind::kNull;
    if (v->kind == json::TokenKind::kBeginArray) {
      t.Entries.reserve(std::min(in.Input().size() / 90, static_cast<size_t>(maximumDirectoryTreeEntries)));
    }
    return in.Elements(*v, "[]directoryTreeEntry", [&](size_t i) -> Status {
      auto item = in.Next();
      if (!item) return Fail(item.error());
      if (i > static_cast<size_t>(maximumDirectoryTreeEntries)) return Fail(ErrTooManyEntries());
      if (auto st = ReadEntry(in, *item, t.Entries.emplace_back()); !st) {
        return Fail(At(Format("entries[%d]", i), st.error()));
      }
      return Ok();
    });
  });
}

}  // namespace tree_detail

bool validTreeHash(std::string_view id) {
  if (id.size() != 64) return false;
  return std::all_of(id.begin(), id.end(), tree_detail::IsLowerHex);
}

Result<objects::ObjectId> ParseTreeReference(std::string_view text) {
  if (!validTreeHash(text)) return Failf("invalid directory tree reference");
  return objects::ObjectIdOfCheckedText(text);
}

Result<std::vector<std::optional<objects::ObjectId>>> ParseComparedTreeReferences(
    const std::vector<std::string_view>& texts) {
  std::vector<std::optional<objects::ObjectId>> out(texts.size());
  if (!texts.empty() && std::all_of(texts.begin(), texts.end(), [&](std::string_view t) { return t == texts[0]; })) {
    if (texts[0].empty()) return out;
    const objects::ObjectId same = objects::ParseObjectId(texts[0]).value_or(objects::ObjectId());
    for (auto& id : out) id = same;
    return out;
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].empty()) continue;
    auto id = ParseTreeReference(texts[i]);
    if (!id) return Fail(id.error());
    out[i] = *id;
  }
  return out;
}

Result<std::string> validateTreeEntryName(std::string_view name) {
  if (name.find('/') == std::string_view::npos) {
    std::string path = "x/";
    path.append(name);
    auto key = pathrules::validatePortableFilePath(path);
    if (key && key->starts_with("x/")) return key->substr(2);
  }
  return Failf("invalid directory tree entry name %q", name);
}

Status validateDirectoryTreeEntry(directoryTreeEntry& e) {
  auto key = validateTreeEntryName(e.Name);
  if (!key) return Fail(key.error());
  if (e.Type == directoryTreeEntryTypeDir) {
    if (!validTreeHash(e.Tree) || !e.ContentHash.empty() || !e.ManifestHash.empty() || e.SizeBytes != 0 || e.Metadata) {
      return Failf("invalid directory entry %q", e.Name);
    }
  } else if (e.Type == directoryTreeEntryTypeFile) {
    if (!e.Tree.empty() || !validTreeHash(e.ContentHash) ||
        (!e.ManifestHash.empty() && !validTreeHash(e.ManifestHash)) || e.SizeBytes < 0) {
      return Failf("invalid file entry %q", e.Name);
    }
    if (e.Metadata) {
      if (e.Metadata->Empty()) return Failf("empty file metadata for %q", e.Name);
      if (auto st = ValidateFileMetadata(&*e.Metadata); !st) {
        return Failf("invalid file metadata for %q: %w", e.Name, st.error());
      }
      for (const std::string& id : e.Metadata->Objects) {
        if (!validTreeHash(id)) return Failf("invalid file metadata for %q", e.Name);
      }
    }
  } else {
    return Failf("invalid directory tree entry type for %q", e.Name);
  }
  e.normalized = std::move(*key);
  return Ok();
}

Status validateDirectoryTreeEntries(const std::vector<directoryTreeEntry>& entries) {
  if (entries.size() > static_cast<size_t>(maximumDirectoryTreeEntries)) {
    return Failf("directory tree exceeds portable limits");
  }
  size_t refs = 0;
  for (const directoryTreeEntry& e : entries) refs += tree_detail::ReferenceCount(e);
  if (refs > static_cast<size_t>(maximumDirectoryTreeReferences))
    return Failf("directory tree exceeds portable limits");
  for (size_t i = 1; i < entries.size(); ++i) {
    if (!(entries[i - 1].normalized < entries[i].normalized)) {
      return Failf("directory tree entries %q and %q are duplicate or out of order", entries[i - 1].Name,
                   entries[i].Name);
    }
  }
  return Ok();
}

Status validateRootDirectoryTree(const std::vector<directoryTreeEntry>& entries) {
  for (const directoryTreeEntry& e : entries) {
    if (!pathrules::validatePortableFilePath(e.Name)) return Failf("invalid top-level name %q", e.Name);
  }
  return Ok();
}

Result<std::string> encodeDirectoryTree(std::vector<directoryTreeEntry> entries, bool root) {
  for (directoryTreeEntry& e : entries) {
    if (e.Metadata && e.Metadata->Empty()) e.Metadata.reset();
    QUILLOMAR_TRY(validateDirectoryTreeEntry(e));
  }
  const auto byKey = [](const directoryTreeEntry& a, const directoryTreeEntry& b) {
    return a.normalized < b.normalized;
  };
  // Lists taken from a decoded tree are mostly in order already.
  if (!std::is_sorted(entries.begin(), entries.end(), byKey)) std::sort(entries.begin(), entries.end(), byKey);
  QUILLOMAR_TRY(validateDirectoryTreeEntries(entries));
  if (root) QUILLOMAR_TRY(validateRootDirectoryTree(entries));
  std::string out;
  out.reserve(64 + entries.size() * 128);
  QUILLOMAR_TRY(tree_detail::AppendTree(out, entries));
  if (out.size() > static_cast<size_t>(maximumDirectoryTreeBytes))
    return Failf("directory tree exceeds metadata limit");
  return out;
}

Result<directoryTree> decodeDirectoryTree(std::string_view payload) {
  if (payload.size() > static_cast<size_t>(maximumDirectoryTreeBytes)) {
    return Failf("directory tree exceeds metadata limit");
  }
  // The JSON reader's own nesting cap applies (json::kMaxDepth); metadata payloads are bounded well below it.
  json::RecordReader in(payload);
  directoryTree t;
  bool entriesPresent = false;
  if (auto st = tree_detail::ReadTree(in, t, entriesPresent); !st) {
    if (Is(st.error(), tree_detail::ErrTooManyEntries())) return Failf("directory tree exceeds portable limits");
    return Failf("decode directory tree: %w", st.error());
  }
  if (!in.AtEnd()) return Failf("directory tree has trailing JSON");
  if (t.FormatVersion != directoryTreeFormatVersion || !entriesPresent) return Failf("invalid directory tree format");
  for (directoryTreeEntry& e : t.Entries) QUILLOMAR_TRY(validateDirectoryTreeEntry(e));
  QUILLOMAR_TRY(validateDirectoryTreeEntries(t.Entries));
  std::string canonical;
  canonical.reserve(payload.size());
  if (!tree_detail::AppendTree(canonical, t.Entries) || canonical != payload) {
    return Failf("directory tree is not canonical");
  }
  return t;
}

const directoryTreeEntry* directoryTree::find(std::string_view key) const {
  auto it = std::lower_bound(Entries.begin(), Entries.end(), key,
                             [](const directoryTreeEntry& e, std::string_view k) { return e.normalized < k; });
  if (it == Entries.end() || it->normalized != key) return nullptr;
  return &*it;
}

std::vector<objects::ObjectId> directoryTreeEntryReferences(const directoryTreeEntry& e) {
  std::vector<objects::ObjectId> out;
  out.reserve(tree_detail::ReferenceCount(e));
  // Validation checked every id here to be a tree hash.
  if (!e.Tree.empty()) out.push_back(e.subtreeID());
  if (!e.ManifestHash.empty()) out.push_back(objects::ObjectIdOfCheckedText(e.ManifestHash));
  if (e.Metadata) {
    for (const std::string& id : e.Metadata->Objects) out.push_back(objects::ObjectIdOfCheckedText(id));
  }
  return out;
}

Result<std::vector<NamedReference>> directoryTreeNamedReferences(std::string_view payload) {
  auto tree = decodeDirectoryTree(payload);
  if (!tree) return Fail(tree.error());
  std::vector<NamedReference> out;
  for (const directoryTreeEntry& e : tree->Entries) {
    const std::string name = e.isDirectory() ? e.Name + "/" : e.Name;
    for (const objects::ObjectId& id : directoryTreeEntryReferences(e)) out.push_back(NamedReference{name, id});
  }
  return out;
}

Result<std::vector<objects::ObjectId>> directoryTreeReferences(std::string_view payload) {
  auto tree = decodeDirectoryTree(payload);
  if (!tree) return Fail(tree.error());
  std::vector<objects::ObjectId> out;
  for (const directoryTreeEntry& e : tree->Entries) {
    for (const objects::ObjectId& id : directoryTreeEntryReferences(e)) out.push_back(id);
  }
  return out;
}

bool sameDirectoryTreeEntry(const directoryTreeEntry& a, const directoryTreeEntry& b) {
  return a.Name == b.Name && a.Type == b.Type && a.ContentHash == b.ContentHash && a.ManifestHash == b.ManifestHash &&
         a.SizeBytes == b.SizeBytes && sameFileMetadata(a.Metadata, b.Metadata);
}

Error errFolderSpelledTwoWays(std::string_view known, std::string_view other) {
  return Errorf("folder %q is also spelled %q; rename it to one spelling and save again", known, other);
}

}  // namespace quillomar::filetree
