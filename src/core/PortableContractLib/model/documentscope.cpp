#include "core/PortableContractLib/model/documentscope.h"

#include <algorithm>
#include <set>

#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/VersionControlLib/pathrules/pathrules.h"
#include "core/base/hex.h"
#include "core/base/sha256.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::portable {
namespace documentscope_impl {

const Error& ErrInvalidScopeRoot() {
  static const Error err("portable document Scope root is invalid");
  return err;
}

std::string Slashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool ValidException(const ParserException& e, std::string_view root) {
  return pathrules::validatePortableFilePath(e.RelativePath).has_value() &&
         DocumentDataScopeOwnsPath(root, e.RelativePath) && ValidDigest(e.SourceContentHash) &&
         ValidText(e.Reason, 1048576, true) && ValidText(e.AcknowledgedBy, 4096, true) &&
         ValidTime(e.AcknowledgedAt, true);
}

}  // namespace documentscope_impl

Result<std::string> normalizeDocumentScopeRoot(std::string_view root) {
  std::string slashed = documentscope_impl::Slashed(root);
  if (slashed == ".") return slashed;
  if (platform::CleanPath(slashed) != slashed || !pathrules::validatePortableFilePath(slashed)) {
    return Fail(documentscope_impl::ErrInvalidScopeRoot());
  }
  return slashed;
}

Result<std::string> DocumentDataScopeID(std::string_view root) {
  auto form = normalizeDocumentScopeRoot(root);
  if (!form) return Fail(form.error());
  const Sha256Digest digest = Sha256Of(pathrules::NormalizeRelativePath(*form));
  return "scope-" + HexEncode(std::span<const uint8_t>(digest.data(), 16));
}

bool DocumentDataScopeOwnsPath(std::string_view root, std::string_view path) {
  const std::string pathKey =
      pathrules::NormalizeRelativePath(TrimSpace(documentscope_impl::Slashed(path)));
  const std::string rootKey = pathrules::NormalizeRelativePath(root);
  if (rootKey == ".") return pathKey != ".";
  return pathKey != rootKey && pathKey.size() > rootKey.size() && pathKey.starts_with(rootKey) &&
         pathKey[rootKey.size()] == '/';
}

size_t DocumentDataScopeDepth(std::string_view root) {
  const std::string key = pathrules::NormalizeRelativePath(root);
  if (key == "." || key.empty()) return 0;
  return static_cast<size_t>(std::count(key.begin(), key.end(), '/')) + 1;
}

std::optional<DocumentDataScope> ResolveDocumentDataScope(std::span<const DocumentDataScope> scopes,
                                                          std::string_view path) {
  const DocumentDataScope* best = nullptr;
  size_t bestDepth = 0;
  for (const DocumentDataScope& scope : scopes) {
    if (!DocumentDataScopeOwnsPath(scope.RootPath, path)) continue;
    const size_t depth = DocumentDataScopeDepth(scope.RootPath);
    if (best == nullptr || depth > bestDepth) {
      best = &scope;
      bestDepth = depth;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

bool DocumentDataScopeAcknowledges(std::string_view path, std::string_view sourceContentHash,
                                   const DocumentDataScope& scope) {
  if (!scope.AcknowledgedExceptions) return false;
  const std::string key = pathrules::NormalizeRelativePath(path);
  for (const ParserException& e : *scope.AcknowledgedExceptions) {
    if (e.SourceContentHash == sourceContentHash && pathrules::NormalizeRelativePath(e.RelativePath) == key) {
      return true;
    }
  }
  return false;
}

Result<Summary> validateDocumentDataScope(std::string_view payload, std::string_view refIdentity) {
  using namespace documentscope_impl;
  DocumentDataScope scope;
  QUILLOMAR_TRY(DecodeStrict(payload, scope));
  QUILLOMAR_TRY(ValidateIdentity(scope.ID, refIdentity));
  auto root = normalizeDocumentScopeRoot(scope.RootPath);
  if (!root || *root != scope.RootPath) return Fail(ErrInvalidScopeRoot());
  if (!scope.InstallationRequestDigest.empty() && !ValidDigest(scope.InstallationRequestDigest)) {
    return Fail(Error("portable installation receipt is invalid"));
  }
  const bool byArchive = !scope.SuspendedByArchive.empty();
  if (scope.Suspended != byArchive || scope.SuspendedSourceCommitID.empty() == byArchive ||
      (byArchive && !ValidEntityID(scope.SuspendedByArchive)) ||
      (!scope.SuspendedSourceCommitID.empty() && !ValidDigest(scope.SuspendedSourceCommitID))) {
    return Fail(Error("portable document Scope suspension is invalid"));
  }
  const std::vector<ParserException> none;
  const std::vector<ParserException>& exceptions = scope.AcknowledgedExceptions ? *scope.AcknowledgedExceptions : none;
  auto id = DocumentDataScopeID(scope.RootPath);
  if (scope.FormatVersion != 1 || !id || *id != scope.ID || !ValidEntityID(scope.ParserID) ||
      exceptions.size() > kMaxScopeExceptions) {
    return Fail(Error("portable document Scope binding is invalid"));
  }
  std::set<std::string> keys;
  for (const ParserException& e : exceptions) {
    if (!ValidException(e, scope.RootPath)) return Fail(Error("portable document Scope exception is invalid"));
    std::string key = pathrules::NormalizeRelativePath(e.RelativePath);
    key.push_back('\0');
    key += e.SourceContentHash;
    if (!keys.insert(std::move(key)).second) return Fail(Error("portable document Scope exception is duplicated"));
  }
  Summary summary;
  summary.Domain = "document-data-scopes";
  summary.Identity = scope.ID;
  summary.Kind = "definition";
  summary.Enabled = true;
  summary.PinnedDomain = "document-parsers";
  summary.PinnedID = scope.ParserID;
  summary.ScopeSuspended = byArchive;
  summary.ScopeRootPath = scope.RootPath;
  summary.ScopeExceptions = exceptions;
  std::stable_sort(summary.ScopeExceptions.begin(), summary.ScopeExceptions.end(),
                   [](const ParserException& a, const ParserException& b) { return a.RelativePath < b.RelativePath; });
  return summary;
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(DocumentDataScope)

}  // namespace quillomar::portable
