#include "core/VersionControlLib/layout/layout.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/json/json.h"
#include "platform/fs.h"

namespace quillomar::layout {

namespace layout_detail {

// The user's home directory: $HOME, or the password database when HOME is unset.
Result<std::string> UserHome() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return Failf("resolve user home: %w", ErrnoError(rc));
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return Failf("resolve user home: %w", Error("$HOME is not defined"));
  }
  return std::string(found->pw_dir);
}

// An absolute, cleaned form of a path: relative paths are joined to the working directory.
Result<std::string> Absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return platform::CleanPath(path);
  auto wd = platform::Getwd();
  if (!wd) return Fail(wd.error());
  return platform::JoinPath(*wd, path);
}

std::string Join(std::string_view parent, std::initializer_list<std::string_view> names) {
  std::string out(parent);
  for (std::string_view name : names) out = platform::JoinPath(out, name);
  return platform::CleanPath(out);
}

}  // namespace layout_detail

Status FromJSON(const json::Value& v, FolderManifest& m, const json::DecodeOptions& o) {
  return json::ObjectReader(v, o)
      .Field("formatVersion", &m.FormatVersion)
      .Field("folderId", &m.FolderID)
      .Field("mode", &m.Mode)
      .Field("name", &m.Name)
      .Field("folderType", &m.FolderType)
      .Field("description", &m.Description)
      .Field("createdAt", &m.CreatedAt)
      .Field("updatedAt", &m.UpdatedAt)
      .AllowUnknownFields()
      .Finish();
}

namespace layout_cpp {
std::string& HomeDirName() {
  static std::string name(DefaultLocalHomeDirName);
  return name;
}
}  // namespace layout_cpp

void SetLocalHomeDirName(std::string_view name) {
  layout_cpp::HomeDirName() = name.empty() ? std::string(DefaultLocalHomeDirName) : std::string(name);
}

std::string LocalHomeDirName() { return layout_cpp::HomeDirName(); }

Result<std::string> DefaultLocalHome() {
  if (const char* env = std::getenv(std::string(LocalHomeEnv).c_str()); env != nullptr) {
    const std::string_view trimmed = TrimSpace(env);
    if (!trimmed.empty()) return platform::CleanPath(trimmed);
  }
  auto home = layout_detail::UserHome();
  if (!home) return Fail(home.error());
  if (home->empty() || home->front() != '/') return Failf("resolve user home: %q is not an absolute path", *home);
  return platform::JoinPath(*home, layout_cpp::HomeDirName());
}

StorageLayout layoutFromManifest(std::string_view folderRoot, std::string_view localHome,
                                 const FolderManifest& manifest) {
  using layout_detail::Join;
  StorageLayout l;
  l.FolderRoot = platform::CleanPath(folderRoot);
  l.SharedRoot = Join(l.FolderRoot, {SharedDirName});
  l.ObjectsRoot = Join(l.SharedRoot, {"objects"});
  l.RefsRoot = Join(l.SharedRoot, {"refs"});
  l.RefTransactionsRoot = Join(l.SharedRoot, {"ref-transactions"});
  l.LocalRoot = Join(localHome, {"folders", manifest.FolderID});
  l.FolderDB = Join(l.LocalRoot, {"folder.db"});
  l.AgentDB = Join(l.LocalRoot, {"agent.db"});
  l.SyncDB = Join(l.LocalRoot, {"sync.db"});
  l.VersionIndexDB = Join(l.LocalRoot, {"version-index.db"});
  l.AgentStaging = Join(l.LocalRoot, {"staging", "agents"});
  l.ActionStaging = Join(l.LocalRoot, {"staging", "actions"});
  l.FolderSaveStaging = Join(l.LocalRoot, {"save-staging"});
  l.AgentWorkspaces = Join(l.LocalRoot, {"workspaces", "agents"});
  l.Notebooks = Join(l.LocalRoot, {"notebooks"});
  l.JupyterRuntime = Join(l.LocalRoot, {"jupyter", "runtime"});
  l.QueryRuntime = Join(l.LocalRoot, {"query", "runtime"});
  l.QueryResultCache = Join(l.LocalRoot, {"cache", "query-results"});
  l.DocumentCache = Join(l.LocalRoot, {"cache", "documents"});
  l.Logs = Join(l.LocalRoot, {"logs"});
  l.Manifest = manifest;
  return l;
}

Status validateFolderID(std::string_view id) {
  const std::string_view trimmed = TrimSpace(id);
  auto parsed = ParseUuid(trimmed);
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!parsed || parsed->String() != lower) return Failf("folder manifest has an invalid folderId");
  return Ok();
}

Status validateMode(std::string_view mode) {
  if (mode != ControlledMode) return Failf("unsupported history mode %q; only controlled Folders are supported", mode);
  return Ok();
}

Result<FolderManifest> readFolderManifest(std::string_view path) {
  auto data = storagefile::readRegularFileBoundedWithOpener(path, maximumFolderManifestBytes, storagefile::openStoreFile);
  if (!data) return Fail(data.error());
  json::DecodeOptions options;
  options.allowDuplicateKeys = true;
  options.allowUnknownFields = true;
  FolderManifest manifest;
  if (auto st = json::Unmarshal(*data, manifest, options); !st) return Failf("parse folder manifest: %w", st.error());
  return manifest;
}

Result<StorageLayout> ResolveStorageLayout(std::string_view folderPath, std::string_view localHome) {
  std::string home(TrimSpace(localHome));
  if (home.empty()) {
    auto def = DefaultLocalHome();
    if (!def) return Fail(def.error());
    home = *def;
  }
  auto absHome = layout_detail::Absolute(home);
  if (!absHome) return Failf("invalid local home");

  const std::string_view trimmed = TrimSpace(folderPath);
  if (trimmed.empty()) return Failf("invalid folder path");
  auto root = layout_detail::Absolute(trimmed);
  if (!root) return Fail(root.error());

  const std::string shared = layout_detail::Join(*root, {SharedDirName});
  QUILLOMAR_TRY(storagefile::validateRealDirectory(shared));

  auto manifest = readFolderManifest(platform::JoinPath(shared, FolderManifestName));
  if (!manifest) return Fail(manifest.error());
  if (manifest->FormatVersion != 1) return Failf("unsupported folder format version %d", manifest->FormatVersion);
  QUILLOMAR_TRY(validateFolderID(manifest->FolderID));
  QUILLOMAR_TRY(validateMode(manifest->Mode));

  StorageLayout l = layoutFromManifest(*root, *absHome, *manifest);
  QUILLOMAR_TRY(storagefile::validateRealDirectory(l.ObjectsRoot));
  QUILLOMAR_TRY(storagefile::validateRealDirectory(l.RefsRoot));
  QUILLOMAR_TRY(storagefile::ensureRealDirectory(l.RefTransactionsRoot, 0755));
  return l;
}

}  // namespace quillomar::layout
