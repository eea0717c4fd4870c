#include "core/VersionControlLib/filetree/files.h"

#include <algorithm>

#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/uuid.h"
#include "core/json/json.h"

namespace quillomar::filetree {

namespace files_detail {

// The name that prefixes every version identity, before its NUL byte.
constexpr std::string_view kVersionIdentityName = "quillomar-file-version";

// A metadata payload with the white space between tokens removed and "<", ">", "&", U+2028 and U+2029 inside its
// strings escaped; every other byte, escapes included, stays as written, so that a payload hashes alike whichever
// device compacts it. Fails when the payload is not one JSON value.
Result<std::string> CompactPayload(std::string_view data) {
  json::ParseOptions options;
  options.allowDuplicateKeys = true;
  if (auto parsed = json::Parse(data, options); !parsed) return Fail(parsed.error());
  std::string out;
  out.reserve(data.size());
  bool inString = false;
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    if (c == '\\' && i + 1 < data.size()) {
      out.push_back(c);
      out.push_back(data[++i]);
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
    } else if (c == '<') {
      out.append("\\u003c");
    } else if (c == '>') {
      out.append("\\u003e");
    } else if (c == '&') {
      out.append("\\u0026");
    } else if (c == '\xe2' && i + 2 < data.size() && data[i + 1] == '\x80' &&
               (data[i + 2] == '\xa8' || data[i + 2] == '\xa9')) {
      out.append(data[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void Member(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(',');
  json::AppendQuoted(out, key);
  out.push_back(':');
  json::AppendQuoted(out, value);
}

}  // namespace files_detail

Result<std::string> sharedFileVersionJSON(const sharedFileVersion& v) {
  using files_detail::Member;
  std::string out = "{\"id\":\"\"";
  Member(out, "path", v.Path);
  Member(out, "normalizedPath", v.NormalizedPath);
  Member(out, "fileType", v.FileType);
  out.append(",\"sizeBytes\":");
  out.append(std::to_string(v.SizeBytes));
  if (!v.ModifiedAt.empty()) Member(out, "modifiedAt", v.ModifiedAt);
  if (!v.ContentHash.empty()) Member(out, "contentHash", v.ContentHash);
  if (!v.ManifestHash.empty()) Member(out, "manifestHash", v.ManifestHash);
  out.append(v.IsBinary ? ",\"isBinary\":true" : ",\"isBinary\":false");
  if (!v.EntryType.empty()) Member(out, "entryType", v.EntryType);
  if (v.Metadata) {
    const FileMetadata& m = *v.Metadata;
    out.append(",\"metadata\":{");
    bool first = true;
    const auto key = [&](std::string_view k) {
      if (!first) out.push_back(',');
      first = false;
      json::AppendQuoted(out, k);
      out.push_back(':');
    };
    if (!m.Schema.empty()) {
      key("schema");
      json::AppendQuoted(out, m.Schema);
    }
    if (!m.Data.empty()) {
      auto data = files_detail::CompactPayload(m.Data);
      if (!data) return Fail(data.error());
      key("data");
      out.append(*data);
    }
    if (!m.Objects.empty()) {
      key("objects");
      out.push_back('[');
      for (size_t i = 0; i < m.Objects.size(); ++i) {
        if (i > 0) out.push_back(',');
        json::AppendQuoted(out, m.Objects[i]);
      }
      out.push_back(']');
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::string sharedFileVersionID(const sharedFileVersion& v) {
  std::string name(files_detail::kVersionIdentityName);
  name.push_back('\0');
  if (auto text = sharedFileVersionJSON(v)) {
    name.append(*text);
  } else {
    name.append(v.NormalizedPath);
  }
  return NewV5(NamespaceOID(), name).String();
}

std::optional<FileMetadata> copyFileMetadata(const std::optional<FileMetadata>& m) {
  if (emptyFileMetadata(m)) return std::nullopt;
  return FileMetadata{m->Schema, m->Data, m->Objects};
}

std::vector<sharedFileVersion> sortedSharedFiles(const SharedFileVersionMap& files) {
  std::vector<sharedFileVersion> out;
  out.reserve(files.size());
  for (const auto& entry : files) out.push_back(entry.second);
  std::sort(out.begin(), out.end(), [](const sharedFileVersion& a, const sharedFileVersion& b) {
    return a.NormalizedPath < b.NormalizedPath;
  });
  return out;
}

Result<directoryTreeEntry> directoryTreeEntryFor(const sharedFileVersion& v) {
  if (pathrules::NormalizeRelativePath(v.Path) != v.NormalizedPath) {
    return Failf("file %q has normalized path %q", v.Path, v.NormalizedPath);
  }
  directoryTreeEntry e;
  if (v.EntryType == sharedEntryTypeFile) {
    e.Type = std::string(directoryTreeEntryTypeFile);
    e.ContentHash = v.ContentHash;
    e.ManifestHash = v.ManifestHash;
    e.SizeBytes = v.SizeBytes;
    e.Metadata = copyFileMetadata(v.Metadata);
    return e;
  }
  if (v.EntryType == sharedEntryTypeDirectory) {
    // A metadata record on a directory is refused even when it is empty: a directory carries nothing but its name.
    if (!v.ContentHash.empty() || !v.ManifestHash.empty() || v.SizeBytes != 0 || v.Metadata.has_value()) {
      return Failf("directory %q carries file content", v.Path);
    }
    e.Type = std::string(directoryTreeEntryTypeDir);
    return e;
  }
  return Failf("entry %q has unknown type %q", v.Path, v.EntryType);
}

}  // namespace quillomar::filetree
