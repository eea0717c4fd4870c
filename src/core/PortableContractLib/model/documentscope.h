// Document data Scopes: the installation of one document Parser on one directory of a Doveza (its root), with the
// files a person acknowledged as not handled by the Parser. Every Doveza-relative file belongs to at most one Scope,
// the deepest whose root lies above it.
//
// Root form: "\" read as "/"; "." (the whole Doveza) or a path that is already clean and passes the portable path
// check. The identity of a Scope is "scope-" and the first 16 bytes, in hexadecimal, of the SHA-256 of the root's
// comparison key, so two spellings of one directory give one identity. Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"

namespace quillomar::portable {

inline constexpr size_t kMaxScopeExceptions = 512;

struct DocumentDataScope {
  bool Suspended = false;
  std::string InstallationRequestDigest;
  std::string SuspendedSourceCommitID;
  std::string SuspendedByArchive;
  int64_t FormatVersion = 0;
  std::string ID;
  std::string RootPath;
  std::string ParserID;
  std::optional<std::vector<ParserException>> AcknowledgedExceptions;
  // Filled by the reader, never encoded: the definition revision and definition hash the record was read from.
  std::string RevisionID;
  std::string DefinitionHash;
};
constexpr auto FieldsOf(RecordTag<DocumentDataScope>) {
  return FieldTable{Field("suspended", &DocumentDataScope::Suspended),
                    FieldOmitEmpty("installationRequestDigest", &DocumentDataScope::InstallationRequestDigest),
                    FieldOmitEmpty("suspendedSourceCommitId", &DocumentDataScope::SuspendedSourceCommitID),
                    FieldOmitEmpty("suspendedByArchive", &DocumentDataScope::SuspendedByArchive),
                    Field("formatVersion", &DocumentDataScope::FormatVersion),
                    Field("id", &DocumentDataScope::ID),
                    Field("rootPath", &DocumentDataScope::RootPath),
                    Field("parserId", &DocumentDataScope::ParserID),
                    Field("acknowledgedExceptions", &DocumentDataScope::AcknowledgedExceptions)};
}

// The root in root form, or "portable document Scope root is invalid".
Result<std::string> normalizeDocumentScopeRoot(std::string_view root);
// "scope-" and 32 lower-case hexadecimal digits, or "portable document Scope root is invalid".
Result<std::string> DocumentDataScopeID(std::string_view root);
// Whether the path (trimmed, "\" read as "/") lies strictly below the root, by comparison keys. Never fails.
bool DocumentDataScopeOwnsPath(std::string_view root, std::string_view path);
// The number of elements of the root's comparison key; 0 for the Doveza root.
size_t DocumentDataScopeDepth(std::string_view root);
// The deepest Scope owning the path, the earliest in the list among equally deep ones; nothing when none owns it.
// Suspended Scopes take part like any other.
std::optional<DocumentDataScope> ResolveDocumentDataScope(std::span<const DocumentDataScope> scopes,
                                                          std::string_view path);
// Whether the Scope acknowledges an exception for the path (by comparison key) and exactly this content hash.
bool DocumentDataScopeAcknowledges(std::string_view path, std::string_view sourceContentHash,
                                   const DocumentDataScope& scope);

// The validator of the domain "document-data-scopes": strict decoding, the identity against the ref, then
// "portable document Scope root is invalid", "portable installation receipt is invalid", "portable document Scope
// suspension is invalid", "portable document Scope binding is invalid", "portable document Scope exception is
// invalid", "portable document Scope exception is duplicated". The summary lists the exceptions sorted by path.
Result<Summary> validateDocumentDataScope(std::string_view payload, std::string_view refIdentity);

QUILLOMAR_PORTABLE_RECORD_EXTERN(DocumentDataScope)

}  // namespace quillomar::portable
