#include "core/VersionControlLib/checkout/versions.h"

#include "core/VersionControlLib/filetree/metadata.h"

namespace quillomar::checkout {

namespace versions_cpp {

bool sameVersion(const filetree::FileVersion& a, const filetree::FileVersion& b) {
  if (a.Path != b.Path || a.IsDirectory != b.IsDirectory) return false;
  return a.IsDirectory || a.ContentHash == b.ContentHash;
}

const Error& errInvalidVersionRecord() {
  static const Error err = NewSentinel("invalid version record");
  return err;
}

Status readText(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* f = obj.Find(key);
  if (f == nullptr || f->IsNull()) return {};
  if (!f->IsString()) return Fail(errInvalidVersionRecord());
  out = f->Text();
  return {};
}

Status readBool(const json::Value& obj, std::string_view key, bool& out) {
  const json::Value* f = obj.Find(key);
  if (f == nullptr || f->IsNull()) return {};
  if (!f->IsBool()) return Fail(errInvalidVersionRecord());
  out = f->AsBool();
  return {};
}

}  // namespace versions_cpp

VersionDelta checkoutDelta(const VersionSet& left, const VersionSet& right) {
  VersionDelta out;
  for (const auto& [key, r] : right) {
    auto it = left.find(key);
    if (it != left.end() && versions_cpp::sameVersion(it->second, r)) continue;
    out.right.emplace(key, r);
    if (it != left.end()) out.left.emplace(key, it->second);
  }
  for (const auto& [key, l] : left) {
    if (!right.contains(key)) out.left.emplace(key, l);
  }
  return out;
}

bool ancestorIsTargetFile(std::string_view key, const VersionSet& set) {
  std::string_view cur = key;
  while (true) {
    const size_t slash = cur.rfind('/');
    if (slash == std::string_view::npos) return false;
    cur = cur.substr(0, slash);
    if (cur.empty() || cur == "." || cur == "/") return false;
    auto it = set.find(std::string(cur));
    if (it != set.end() && !it->second.IsDirectory) return true;
  }
}

VersionSet toVersionSet(const filetree::FileVersionMap& m) { return VersionSet(m.begin(), m.end()); }

void writeJournalVersion(json::Writer& w, const filetree::FileVersion& v) {
  w.BeginObject();
  w.Field("ID", v.ID);
  w.Field("Path", v.Path);
  w.Field("NormalizedPath", v.NormalizedPath);
  w.Field("FileType", v.FileType);
  w.Field("SizeBytes", v.SizeBytes);
  w.Field("ModifiedAt", v.ModifiedAt);
  w.Field("ContentHash", v.ContentHash);
  w.Field("ManifestHash", v.ManifestHash);
  w.Field("IsBinary", v.IsBinary);
  w.Field("IsDirectory", v.IsDirectory);
  w.Key("Metadata");
  if (v.Metadata && !v.Metadata->Empty()) {
    ToJSON(w, *v.Metadata);
  } else {
    w.Null();
  }
  w.EndObject();
}

void writeJournalVersionSet(json::Writer& w, const VersionSet& set) {
  w.BeginObject();
  for (const auto& [key, v] : set) {  // std::map: ascending byte order
    w.Key(key);
    writeJournalVersion(w, v);
  }
  w.EndObject();
}

Result<filetree::FileVersion> readJournalVersion(const json::Value& v) {
  using namespace versions_cpp;
  if (!v.IsObject()) return Fail(errInvalidVersionRecord());
  filetree::FileVersion out;
  if (auto st = readText(v, "ID", out.ID); !st) return Fail(st.error());
  if (auto st = readText(v, "Path", out.Path); !st) return Fail(st.error());
  if (auto st = readText(v, "NormalizedPath", out.NormalizedPath); !st) return Fail(st.error());
  if (auto st = readText(v, "FileType", out.FileType); !st) return Fail(st.error());
  if (auto st = readText(v, "ModifiedAt", out.ModifiedAt); !st) return Fail(st.error());
  if (auto st = readText(v, "ContentHash", out.ContentHash); !st) return Fail(st.error());
  if (auto st = readText(v, "ManifestHash", out.ManifestHash); !st) return Fail(st.error());
  if (auto st = readBool(v, "IsBinary", out.IsBinary); !st) return Fail(st.error());
  if (auto st = readBool(v, "IsDirectory", out.IsDirectory); !st) return Fail(st.error());
  if (const json::Value* size = v.Find("SizeBytes"); size != nullptr && !size->IsNull()) {
    auto n = size->ToInt64();
    if (!size->IsNumber() || !n) return Fail(errInvalidVersionRecord());
    out.SizeBytes = *n;
  }
  if (const json::Value* m = v.Find("Metadata"); m != nullptr && !m->IsNull()) {
    auto text = json::Write(*m, json::kCompact);
    if (!text) return Fail(text.error());
    filetree::FileMetadata meta;
    if (auto st = meta.UnmarshalJSON(*text); !st) return Fail(st.error());
    if (!meta.Empty()) out.Metadata = std::move(meta);
  }
  return out;
}

Result<VersionSet> readJournalVersionSet(const json::Value& v) {
  if (!v.IsObject()) return Fail(versions_cpp::errInvalidVersionRecord());
  VersionSet out;
  for (const auto& m : v.Members()) {
    auto version = readJournalVersion(m.value);
    if (!version) return Fail(version.error());
    out[m.key] = std::move(*version);
  }
  return out;
}

}  // namespace quillomar::checkout
