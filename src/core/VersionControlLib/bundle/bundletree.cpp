#include "core/VersionControlLib/bundle/bundletree.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <span>
#include <unordered_set>
#include <utility>

#include "core/base/hex.h"
#include "core/base/utf8.h"
#include "core/json/recordreader.h"

namespace quillomar::bundle {

namespace bundletree_detail {

// True when s is valid UTF-8 and holds no control character. A genuine U+FFFD is three bytes long; a one-byte
// U+FFFD is an invalid byte.
bool ValidTextWithoutControls(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.rune == kReplacementChar && d.size == 1) return false;
    if (IsControl(d.rune)) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// 64 hexadecimal digits of either case: stored trees written elsewhere may hold upper-case ids.
bool ValidBlobHash(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (HexDigitValue(c) < 0) return false;
  }
  return true;
}

const Error& ErrTrailingJSON() {
  static const Error err = NewSentinel("decode bundle tree: trailing JSON");
  return err;
}

// A valid bundle tree is three levels deep; anything deeper is refused by the record binding anyway, so the reader
// stops early instead of building the value.
constexpr size_t kMaxTreeDepth = 16;
// Tokens allowed per file the limits allow. An entry written by any writer takes 12 (its braces, five keys and five
// values) and the tree itself 7. Without a bound, 16 MiB of "[0,0,0,..." or "[null,..." would be read into a value
// of over a gigabyte before the entry count is ever looked at.
constexpr size_t kTokensPerFile = 64;

size_t TokenBound(int64_t maxFiles) {
  const auto files = static_cast<uint64_t>(maxFiles);
  if (files > (json::kNoLimit - kTokensPerFile) / kTokensPerFile) return json::kNoLimit;
  return kTokensPerFile + kTokensPerFile * static_cast<size_t>(files);
}

// ---- Streaming decoding ----
// A stored tree is read member by member straight from the tokenizer, by the rules of the record binding: member
// names match in any letter case, the last of repeated members wins, null leaves a field as it is (and empties the
// file list), integers are exact, a member no field takes is refused.

constexpr std::string_view kTreeMembers[] = {"formatVersion", "files"};
constexpr std::string_view kEntryMembers[] = {"path", "blobHash", "sizeBytes", "mediaType", "executable"};

// The next value as an int64.
Status ReadInt64(json::RecordReader& in, int64_t& out) {
  auto t = in.Next();
  if (!t) return Fail(std::move(t).error());
  if (t->kind == json::TokenKind::kNull) return Ok();
  if (t->kind != json::TokenKind::kNumber) return in.WrongKind(*t, "int64");
  auto n = json::ParseInt64(t->text);
  if (!n) return Fail(Error::Wrap(Format("cannot decode number %s into int64", t->text), {json::ErrType()}));
  out = *n;
  return Ok();
}

Status ReadBool(json::RecordReader& in, bool& out) {
  auto t = in.Next();
  if (!t) return Fail(std::move(t).error());
  if (t->kind == json::TokenKind::kNull) return Ok();
  if (t->kind != json::TokenKind::kTrue && t->kind != json::TokenKind::kFalse) return in.WrongKind(*t, "bool");
  out = t->kind == json::TokenKind::kTrue;
  return Ok();
}

Status ReadEntry(json::RecordReader& in, BundleTreeEntry& e) {
  auto first = in.Next();
  if (!first) return Fail(std::move(first).error());
  return in.DeclaredMembers(*first, kEntryMembers, [&](int member) -> Status {
    switch (member) {
      case 0: return in.NextText(e.Path);
      case 1: return in.NextText(e.BlobHash);
      case 2: return ReadInt64(in, e.SizeBytes);
      case 3: return in.NextText(e.MediaType);
      default: return ReadBool(in, e.Executable);
    }
  });
}

Status ReadFiles(json::RecordReader& in, std::vector<BundleTreeEntry>& files) {
  auto first = in.Next();
  if (!first) return Fail(std::move(first).error());
  // A repeated list replaces the earlier one; null empties it.
  files.clear();
  return in.Elements(*first, "array", [&](size_t i) -> Status {
    if (auto st = ReadEntry(in, files.emplace_back()); !st) return Fail(json::AtIndex(st.error(), i));
    return Ok();
  });
}

// The first value of the payload as a tree. A text that breaks further on reports that fault rather than a member
// of the wrong shape before it (the fault a reader of the whole text meets first), so after a failure the rest of
// the value is still read: the tokenizer keeps its first failure and gives it again.
Status ReadTree(json::RecordReader& in, BundleTree& tree) {
  Status st = [&]() -> Status {
    auto first = in.Next();
    if (!first) return Fail(std::move(first).error());
    return in.DeclaredMembers(*first, kTreeMembers, [&](int member) -> Status {
      if (member == 0) return ReadInt64(in, tree.FormatVersion);
      return ReadFiles(in, tree.Files);
    });
  }();
  if (st) return st;
  while (in.Depth() > 0) {
    auto t = in.Next();
    if (!t) return Fail(std::move(t).error());
  }
  return st;
}

}  // namespace bundletree_detail

// ---- Limits ----

Status validateBundleLimits(const BundleLimits& limits) {
  if (limits.MaxFiles <= 0 || limits.MaxFileBytes <= 0 || limits.MaxTotalBytes <= 0 || limits.MaxPathBytes <= 0) {
    return Failf("bundle limits must be positive");
  }
  return Ok();
}

// ---- JSON forms ----

void ToJSON(json::Writer& w, const BundleFile& f) {
  w.BeginObject();
  w.Field("path", f.Path);
  w.FieldOmitEmpty("mediaType", f.MediaType);
  w.FieldOmitEmpty("executable", f.Executable);
  w.EndObject();
}

Status FromJSON(const json::Value& v, BundleFile& f, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("path", &f.Path)
      .Field("mediaType", &f.MediaType)
      .Field("executable", &f.Executable)
      .Finish();
}

void ToJSON(json::Writer& w, const BundleTreeEntry& e) {
  w.BeginObject();
  w.Field("path", e.Path);
  w.Field("blobHash", e.BlobHash);
  w.Field("sizeBytes", e.SizeBytes);
  w.Field("mediaType", e.MediaType);
  w.FieldOmitEmpty("executable", e.Executable);
  w.EndObject();
}

Status FromJSON(const json::Value& v, BundleTreeEntry& e, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("path", &e.Path)
      .Field("blobHash", &e.BlobHash)
      .Field("sizeBytes", &e.SizeBytes)
      .Field("mediaType", &e.MediaType)
      .Field("executable", &e.Executable)
      .Finish();
}

void ToJSON(json::Writer& w, const BundleTree& t) {
  w.BeginObject();
  w.Field("formatVersion", t.FormatVersion);
  w.Field("files", t.Files);
  w.EndObject();
}

Status FromJSON(const json::Value& v, BundleTree& t, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o).Field("formatVersion", &t.FormatVersion).Field("files", &t.Files).Finish();
}

objects::ObjectId BundleTreeEntry::BlobId() const {
  return objects::ParseObjectId(BlobHash).value_or(objects::ObjectId());
}

bool operator==(const BundleTreeEntry& a, const BundleTreeEntry& b) {
  return a.Path == b.Path && a.BlobHash == b.BlobHash && a.SizeBytes == b.SizeBytes && a.MediaType == b.MediaType &&
         a.Executable == b.Executable;
}

bool operator==(const BundleTree& a, const BundleTree& b) {
  return a.FormatVersion == b.FormatVersion && a.Files == b.Files;
}

// ---- Paths ----

const Error& ErrInvalidBundlePath() {
  static const Error err = NewSentinel("bundle path is invalid");
  return err;
}

Result<std::string> normalizeBundlePath(std::string_view path, int64_t maxBytes) {
  const std::string_view p = TrimSpace(path);
  if (p.empty() || static_cast<int64_t>(p.size()) > maxBytes) return Fail(ErrInvalidBundlePath());
  if (p.front() == '/' || p.find('\\') != std::string_view::npos) return Fail(ErrInvalidBundlePath());
  // Invalid UTF-8 is refused too: the canonical writer would store such bytes as U+FFFD, so the stored path would
  // differ from the one handed in (and two such paths could collapse into one entry of an unreadable tree).
  if (!bundletree_detail::ValidTextWithoutControls(p)) return Fail(ErrInvalidBundlePath());
  // Clean: every component non-empty and neither "." nor "..". This also refuses "." and ".." alone, "../" at the
  // start, "//", "./" and a trailing "/".
  size_t start = 0;
  for (;;) {
    const size_t slash = p.find('/', start);
    const std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return Fail(ErrInvalidBundlePath());
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(p);
}

Result<std::string> NormalizeBundlePath(std::string_view path) {
  return normalizeBundlePath(path, PortableBundleLimits.MaxPathBytes);
}

std::string bundlePathLower(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  while (!path.empty()) {
    const DecodedRune d = DecodeRune(path);
    if (d.size == 1 && static_cast<unsigned char>(path.front()) < 0x80) {
      const char c = path.front();
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (d.rune == kReplacementChar && d.size == 1) {
      out.push_back(path.front());  // an invalid byte stays itself
    } else {
      AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    }
    path.remove_prefix(d.size);
  }
  return out;
}

// ---- Media types and flags ----

bool validBundleMediaType(std::string_view mediaType) {
  if (mediaType.empty() || mediaType.size() > maxBundleMediaTypeBytes) return false;
  if (TrimSpace(mediaType).size() != mediaType.size()) return false;
  return !ContainsControl(mediaType);
}

bool bundleFileExecutable(std::string_view content) { return content.starts_with("#!"); }

// ---- Stored trees ----

std::string missingBundlePaths(const std::set<std::string>& required, const std::vector<BundleTreeEntry>& entries) {
  std::string out;
  for (const std::string& want : required) {
    auto it = std::lower_bound(entries.begin(), entries.end(), want,
                               [](const BundleTreeEntry& e, const std::string& p) { return e.Path < p; });
    if (it != entries.end() && it->Path == want) continue;
    if (!out.empty()) out += ", ";
    out += want;
  }
  return out;
}

Result<BundleTree> validatePortableBundleTree(std::string_view payload, const BundleLimits& limits,
                                             const std::set<std::string>& requiredPaths) {
  using namespace bundletree_detail;
  if (static_cast<int64_t>(payload.size()) > maxBundleTreeBytes) return Failf("bundle tree exceeds metadata limit");
  QUILLOMAR_TRY(validateBundleLimits(limits));

  // One value, then only white space. Repeated members are read as the last one, as they always have been.
  json::TokenizerOptions options;
  options.limits.maxBytes = static_cast<size_t>(maxBundleTreeBytes);
  options.limits.maxDepth = kMaxTreeDepth;
  options.limits.maxTokens = TokenBound(limits.MaxFiles);
  options.multipleValues = true;
  json::RecordReaderOptions readOptions;
  readOptions.tokens = options;
  readOptions.kindErrorAfterValue = true;
  json::RecordReader in(payload, readOptions);
  if (in.AtEnd()) {
    // Nothing but white space: the tokenizer that reads values one after another sees a clean end here, which for
    // a tree is an input cut short; reading it as a value gives that failure.
    json::Tokenizer tokens(payload, options);
    auto value = json::ReadValue(tokens);
    if (!value) return Failf("decode bundle tree: %w", value.error());
  }
  BundleTree tree;
  if (auto st = ReadTree(in, tree); !st) return Failf("decode bundle tree: %w", st.error());
  if (!in.AtEnd()) return Fail(ErrTrailingJSON());

  if ((tree.FormatVersion != 1 && tree.FormatVersion != 2) || tree.Files.empty() ||
      static_cast<int64_t>(tree.Files.size()) > limits.MaxFiles) {
    return Failf("invalid bundle tree");
  }
  std::unordered_set<std::string> lowered;
  lowered.reserve(tree.Files.size());
  int64_t total = 0;
  const std::string* previous = nullptr;
  for (const BundleTreeEntry& e : tree.Files) {
    auto normalized = normalizeBundlePath(e.Path, limits.MaxPathBytes);
    const bool valid = normalized && *normalized == e.Path && (previous == nullptr || *previous < e.Path) &&
                       ValidBlobHash(e.BlobHash) && e.SizeBytes >= 0 && e.SizeBytes <= limits.MaxFileBytes &&
                       validBundleMediaType(e.MediaType) && !(tree.FormatVersion == 1 && e.Executable);
    if (!valid) return Failf("invalid bundle tree entry");
    if (!lowered.insert(bundlePathLower(e.Path)).second) return Failf("bundle tree contains a path conflict");
    if (e.SizeBytes > limits.MaxTotalBytes - total) return Failf("bundle tree exceeds the allowed size");
    total += e.SizeBytes;
    previous = &e.Path;
  }
  if (std::string missing = missingBundlePaths(requiredPaths, tree.Files); !missing.empty()) {
    return Failf("bundle tree is missing required files: %s", missing);
  }
  return tree;
}

Result<BundleTree> ValidatePortableBundleTree(std::string_view payload) {
  static const std::set<std::string> kNone;
  return validatePortableBundleTree(payload, PortableBundleLimits, kNone);
}

}  // namespace quillomar::bundle
