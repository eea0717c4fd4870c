#include "core/VersionControlLib/layout/layout.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/VersionControlLib/pathrules/volumeroot.h"
#include "core/VersionControlLib/storagefile/jsonfile.h"
#include "core/VersionControlLib/storagefile/storagefile.h"
#include "core/base/hookslot.h"
#include "core/base/timefmt.h"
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

std::string Join(std::string_view parent, std::initializer_list<std::string_view> names) {
  std::string out(parent);
  for (std::string_view name : names) out = platform::JoinPath(out, name);
  return platform::CleanPath(out);
}

}  // namespace layout_detail

void ToJSON(json::Writer& w, const FolderManifest& m) {
  w.BeginObject();
  w.Field("formatVersion", m.FormatVersion);
  w.Field("folderId", m.FolderID);
  w.Field("mode", m.Mode);
  w.Field("name", m.Name);
  w.Field("folderType", m.FolderType);
  w.Field("description", m.Description);
  w.Field("createdAt", m.CreatedAt);
  w.Field("updatedAt", m.UpdatedAt);
  w.EndObject();
}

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

HookSlot<Status(const StorageLayout&)>& Settler() {
  static HookSlot<Status(const StorageLayout&)> slot;
  return slot;
}

// The last component of a cleaned absolute path ("/" for the root itself).
std::string BaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// The manifest's time form: the present UTC time with nine fractional digits and "Z". Manifest times are the real
// clock's, never a story clock's.
std::string ManifestNow() { return FormatDBTime(Time::Now()); }

// The local home argument as every operation takes it: trimmed, empty meaning DefaultLocalHome, then absolute.
Result<std::string> AbsoluteLocalHome(std::string_view localHome) {
  std::string home(TrimSpace(localHome));
  if (home.empty()) {
    auto def = DefaultLocalHome();
    if (!def) return Fail(def.error());
    home = *def;
  }
  auto abs = platform::AbsolutePath(home);
  if (!abs) return Failf("invalid local home");
  return *abs;
}

// Steps 8 to 10 of both initialisation and resolution: what an adopted manifest must satisfy.
Status CheckManifest(const FolderManifest& m) {
  if (m.FormatVersion != 1) return Failf("unsupported folder format version %d", m.FormatVersion);
  QUILLOMAR_TRY(validateFolderID(m.FolderID));
  return validateMode(m.Mode);
}

// Runs the installed settler, if any, outside the slot's lock (settling may wait for the mutation lock).
Status reconcileRefTransactions(const StorageLayout& l) {
  RefTransactionSettler settler = Settler().Get();
  if (!settler) return Ok();
  return settler(l);
}
}  // namespace layout_cpp

void UseLocalHomeDirName(std::string_view name) {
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

Result<std::string> LocalHomeNamed(std::string_view name) {
  auto home = layout_detail::UserHome();
  if (!home) return Fail(home.error());
  if (home->empty() || home->front() != '/') return Failf("resolve user home: %q is not an absolute path", *home);
  return platform::JoinPath(*home, name);
}

Result<std::vector<std::string>> AppOwnedLocalRoots() {
  auto local = DefaultLocalHome();
  if (!local) return Fail(local.error());
  auto home = layout_detail::UserHome();
  if (!home) return Fail(home.error());
  std::vector<std::string> candidates{*local};
  for (std::string_view name : KnownLocalHomeDirNames) candidates.push_back(platform::JoinPath(*home, name));
  std::vector<std::string> out;
  for (const std::string& candidate : candidates) {
    auto abs = platform::AbsolutePath(candidate);
    if (!abs) return Fail(abs.error());
    std::string root = pathrules::OnDiskPath(platform::CleanPath(*abs));
    if (std::find(out.begin(), out.end(), root) == out.end()) out.push_back(std::move(root));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void SetRefTransactionSettler(RefTransactionSettler settler) {
  layout_cpp::Settler().Set(std::move(settler));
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

bool legacyFolderStoreExists(std::string_view sharedRoot) {
  for (std::string_view name : {"config.json", "repo.db", "smartfolder.db", "agent.db"}) {
    if (platform::Lstat(platform::JoinPath(sharedRoot, name))) return true;
  }
  return false;
}

Status writeFolderManifest(std::string_view sharedRoot, const FolderManifest& manifest) {
  return storagefile::writeJSONAtomic(platform::JoinPath(sharedRoot, FolderManifestName), manifest, 0644);
}

Result<InitializedLayout> initializeStorageLayout(std::string_view folderPath, std::string_view localHome,
                                                  std::string_view mode, std::string_view folderID,
                                                  std::string_view name) {
  const std::string_view trimmed = TrimSpace(folderPath);
  if (trimmed.empty()) return Failf("invalid folder path");
  auto root = platform::AbsolutePath(trimmed);
  if (!root) return Failf("invalid folder path");
  QUILLOMAR_TRY(pathrules::validateFolderRoot(*root));
  auto home = layout_cpp::AbsoluteLocalHome(localHome);
  if (!home) return Fail(home.error());

  const std::string shared = layout_detail::Join(*root, {SharedDirName});
  QUILLOMAR_TRY(storagefile::validateRealDirectoryIfExists(shared));
  const std::string_view givenID = TrimSpace(folderID);
  bool created = false;
  auto manifest = readFolderManifest(platform::JoinPath(shared, FolderManifestName));
  if (!manifest && IsNotFound(manifest.error())) {
    if (legacyFolderStoreExists(shared)) {
      return Failf("legacy .quillomar format is unsupported; remove it before initializing this folder");
    }
    QUILLOMAR_TRY(validateMode(mode));
    FolderManifest m;
    m.FormatVersion = 1;
    if (!givenID.empty()) {
      m.FolderID = std::string(givenID);
    } else {
      auto id = NewV4();
      if (!id) return Fail(id.error());
      m.FolderID = id->String();
    }
    m.Mode = std::string(mode);
    const std::string_view givenName = TrimSpace(name);
    m.Name = givenName.empty() ? layout_cpp::BaseName(*root) : std::string(givenName);
    m.FolderType = "Unclassified";
    m.CreatedAt = layout_cpp::ManifestNow();
    m.UpdatedAt = m.CreatedAt;
    if (auto st = storagefile::ensureRealDirectory(shared, 0755); !st) {
      return Failf("create shared folder metadata: %w", st.error());
    }
    QUILLOMAR_TRY(writeFolderManifest(shared, m));
    manifest = std::move(m);
    created = true;
  } else if (!manifest) {
    return Fail(manifest.error());
  }
  if (!givenID.empty() && givenID != TrimSpace(manifest->FolderID)) {
    return Failf("folder is initialized with a different identity");
  }
  QUILLOMAR_TRY(layout_cpp::CheckManifest(*manifest));

  QUILLOMAR_TRY(storagefile::ensureRealDirectory(shared, 0755));
  QUILLOMAR_TRY(storagefile::ensureRealDirectory(layout_detail::Join(shared, {"objects"}), 0755));
  QUILLOMAR_TRY(storagefile::ensureRealDirectory(layout_detail::Join(shared, {"refs"}), 0755));
  QUILLOMAR_TRY(storagefile::ensureRealDirectory(layout_detail::Join(shared, {"refs", "files"}), 0755));

  StorageLayout l = layoutFromManifest(*root, *home, *manifest);
  for (const std::string* dir : {&l.RefTransactionsRoot, &l.LocalRoot, &l.AgentStaging, &l.ActionStaging,
                                 &l.FolderSaveStaging, &l.AgentWorkspaces, &l.Notebooks, &l.JupyterRuntime,
                                 &l.QueryRuntime, &l.QueryResultCache, &l.DocumentCache, &l.Logs}) {
    if (auto st = platform::MkdirAll(*dir, 0700); !st) return Failf("create local folder storage: %w", st.error());
  }
  return InitializedLayout{std::move(l), created};
}

Result<InitializedLayout> InitializeStorageLayout(std::string_view folderPath, std::string_view localHome,
                                                  std::string_view mode) {
  return initializeStorageLayout(folderPath, localHome, mode, "", "");
}

Result<InitializedLayout> InitializeStorageLayoutAs(std::string_view folderPath, std::string_view localHome,
                                                    std::string_view mode, std::string_view folderID) {
  return initializeStorageLayout(folderPath, localHome, mode, folderID, "");
}

Result<StorageLayout> InitializeControlledClone(std::string_view destination, std::string_view localHome,
                                                std::string_view remoteFolderID, std::string_view name) {
  const std::string_view id = TrimSpace(remoteFolderID);
  if (!ParseUuid(id)) return Failf("invalid remote folder id");
  const std::string_view dest = TrimSpace(destination);
  if (dest.empty()) return Failf("invalid clone destination");
  {
    auto dir = platform::OpenDirectory(dest);
    if (!dir) return Failf("read clone destination: %w", dir.error());
    platform::DirReader reader(*dir);
    std::vector<platform::DirEntry> entries;
    auto n = reader.Next(1, entries);
    if (!n) return Failf("read clone destination: %w", n.error());
    if (*n > 0) return Failf("clone destination must be empty");
  }
  auto init = initializeStorageLayout(dest, localHome, ControlledMode, id, TrimSpace(name));
  if (!init) return Fail(init.error());
  if (!init->created) return Failf("clone destination is already initialized");
  return std::move(init->layout);
}

Result<FolderManifest> UpdateFolderManifest(const StorageLayout& layout,
                                            const std::function<Status(FolderManifest&)>& edit) {
  FolderManifest m = layout.Manifest;
  QUILLOMAR_TRY(edit(m));
  if (m.FolderID != layout.Manifest.FolderID || m.FormatVersion != layout.Manifest.FormatVersion ||
      m.Mode != layout.Manifest.Mode) {
    return Failf("folder identity, format, and mode are immutable");
  }
  QUILLOMAR_TRY(validateFolderID(m.FolderID));
  m.UpdatedAt = layout_cpp::ManifestNow();
  QUILLOMAR_TRY(writeFolderManifest(layout.SharedRoot, m));
  return m;
}

Result<StorageLayout> ResolveStorageLayout(std::string_view folderPath, std::string_view localHome) {
  auto home = layout_cpp::AbsoluteLocalHome(localHome);
  if (!home) return Fail(home.error());

  const std::string_view trimmed = TrimSpace(folderPath);
  if (trimmed.empty()) return Failf("invalid folder path");
  auto root = platform::AbsolutePath(trimmed);
  if (!root) return Fail(root.error());
  QUILLOMAR_TRY(pathrules::validateFolderRoot(*root));

  const std::string shared = layout_detail::Join(*root, {SharedDirName});
  QUILLOMAR_TRY(storagefile::validateRealDirectory(shared));

  auto manifest = readFolderManifest(platform::JoinPath(shared, FolderManifestName));
  if (!manifest) return Fail(manifest.error());
  QUILLOMAR_TRY(layout_cpp::CheckManifest(*manifest));

  StorageLayout l = layoutFromManifest(*root, *home, *manifest);
  QUILLOMAR_TRY(storagefile::validateRealDirectory(l.ObjectsRoot));
  QUILLOMAR_TRY(storagefile::validateRealDirectory(l.RefsRoot));
  QUILLOMAR_TRY(storagefile::ensureRealDirectory(l.RefTransactionsRoot, 0755));
  QUILLOMAR_TRY(layout_cpp::reconcileRefTransactions(l));
  return l;
}

}  // namespace quillomar::layout
