// File scopes of App runs: a list of scope references naming single files ("file") or whole directories ("folder",
// "." for the whole Doveza) of a Doveza, applied to the Doveza on disk. Other kinds of reference are ignored here.
// These functions keep no state; they read the file system and return lists.
//
// Two comparisons are in use. The folded form (NormalizeRelativePath, "/" trimmed at both ends) ignores letter case
// and serves the mount exclusions and the boundary's directories; the clean form (trimmed, "\" read as "/", cleaned
// lexically) keeps letter case and serves every file test. Every walk goes in byte order of names and skips whole
// directories that cannot hold anything in scope; the Doveza's metadata directory ".quillomar" at the top is never
// entered.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::filescope {

using portable::ScopeRef;

// The sorted Doveza-relative paths a sandbox mount of the App's sources must hide (".quillomar" and ".git" always;
// an excluded directory stands for everything below it); empty when a folder scope covers the whole Doveza.
// Failure: "resolve App source scope: %w".
Result<std::vector<std::string>> SourceExclusionPatterns(std::string_view root, const std::vector<ScopeRef>& scopes);

struct ExecutionBoundary {
  std::vector<std::string> outside;  // sorted Doveza-relative paths a running App must not see
  std::vector<ScopeRef> scopes;      // the file and folder scopes
};
// Failure: "resolve App execution boundary: %w".
Result<ExecutionBoundary> ResolveExecutionBoundaryPaths(std::string_view root, const std::vector<ScopeRef>& scopes);

// The folder paths a run references, in order; empty as soon as a file scope or a whole-Doveza folder scope is met.
std::vector<std::string> ReferenceInputFolders(const std::vector<ScopeRef>& scopes);

// What the App parameter contract derives from a parameter snapshot (the App definitions' AppInputs): the input
// scopes and the names of inputs that could not be resolved. The caller binds its App definition into it.
struct AppInputs {
  std::vector<ScopeRef> scopes;
  std::vector<std::string> unresolved;
};
using AppInputsFunc = std::function<AppInputs(const json::Value& snapshot, const std::vector<ScopeRef>& refs,
                                              bool folderAccess)>;
// Without a snapshot: nothing. Otherwise what `appInputs` derives.
AppInputs AppInputScope(const json::Value* parameterSnapshot, const std::vector<ScopeRef>& refs, bool folderAccess,
                        const AppInputsFunc& appInputs);

// Whether a path (clean form) is a valid relative path other than "." that a file scope names exactly or that lies
// at or below a folder scope.
bool ScopePathAllowed(const std::vector<ScopeRef>& scopes, std::string_view path);

struct AccessScope {
  std::vector<ScopeRef> Refs;
  bool AllowsPath(std::string_view path) const { return ScopePathAllowed(Refs, path); }
};

// Whether a listing should descend into the directory: it is, holds or lies below (folder scopes) a scope path.
bool ScopeDirectoryMayHold(const std::vector<ScopeRef>& scopes, std::string_view dir);
// Whether a folder scope covers the directory ("." , the directory itself or an ancestor). File scopes never do.
bool SavedDirectoryAdmitted(const std::vector<ScopeRef>& scopes, std::string_view dir);

// The Doveza-relative files a Skill shell or local MCP server may read, in walk order, at most `budget` of them.
// The Doveza is opened as a confined root. Failures: "File selection requires a positive budget", the reference
// check's, "File scope cannot select Doveza metadata", "Selected input scope does not match a real file or
// directory", "Selected input cannot be a symbolic link or special file: %s", "Selected input file selection exceeds
// its budget", "Selected input ancestor is not a real directory: %s", the context's, and file-system failures.
Result<std::vector<std::string>> SelectReadFiles(const Context& ctx, std::string_view root,
                                                 const std::vector<ScopeRef>& scopes, int64_t budget);

// The diagnostic read counters of the repository layer count one folder walk per call of the first two functions;
// the repository installs its counter here.
void SetFolderReadCounter(void (*counter)(std::string_view root));

}  // namespace quillomar::filescope
