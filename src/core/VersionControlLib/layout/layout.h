// Where one Doveza keeps its data: the shared root ".quillomar" inside the Doveza directory (manifest, objects, refs,
// pending ref transactions; it travels with the Doveza) and the per-device local root "folders/<folderId>" under the
// local home (databases, lock files, staging areas, workspaces, runtimes, caches, logs).
//
// Settling pending ref transactions belongs to the ref layer, which sits above this one: it installs its settler
// with SetRefTransactionSettler, and resolution calls it before handing a layout out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace quillomar::layout {

// The identity record of a Doveza, stored as "folder.json" in its shared root.
struct FolderManifest {
  int64_t FormatVersion = 0;
  std::string FolderID;
  std::string Mode;
  std::string Name;
  std::string FolderType;
  std::string Description;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// Every path of one Doveza, absolute and cleaned, and the manifest the layout was built from.
struct StorageLayout {
  std::string FolderRoot;
  std::string SharedRoot;           // FolderRoot/.quillomar
  std::string ObjectsRoot;          // SharedRoot/objects
  std::string RefsRoot;             // SharedRoot/refs
  std::string RefTransactionsRoot;  // SharedRoot/ref-transactions
  std::string LocalRoot;            // <local home>/folders/<folderId>
  std::string FolderDB;             // LocalRoot/folder.db
  std::string AgentDB;              // LocalRoot/agent.db
  std::string SyncDB;               // LocalRoot/sync.db
  std::string VersionIndexDB;       // LocalRoot/version-index.db
  std::string AgentStaging;         // LocalRoot/staging/agents
  std::string ActionStaging;        // LocalRoot/staging/actions
  std::string FolderSaveStaging;    // LocalRoot/save-staging
  std::string AgentWorkspaces;      // LocalRoot/workspaces/agents
  std::string Notebooks;            // LocalRoot/notebooks
  std::string JupyterRuntime;       // LocalRoot/jupyter/runtime
  std::string QueryRuntime;         // LocalRoot/query/runtime
  std::string QueryResultCache;     // LocalRoot/cache/query-results
  std::string DocumentCache;        // LocalRoot/cache/documents
  std::string Logs;                 // LocalRoot/logs
  FolderManifest Manifest;
};

// Names of the shared side.
inline constexpr std::string_view SharedDirName = ".quillomar";
inline constexpr std::string_view FolderManifestName = "folder.json";
// The largest "folder.json" that is read.
inline constexpr int64_t maximumFolderManifestBytes = 1048576;
// The only history mode.
inline constexpr std::string_view ControlledMode = "controlled";
// The environment variable that moves the local home, and the default home name under the user's home directory.
inline constexpr std::string_view LocalHomeEnv = "QUILLOMAR_ZEL_HOME";
inline constexpr std::string_view DefaultLocalHomeDirName = ".quillomar-zel-v2";

// The local home: the trimmed, cleaned value of QUILLOMAR_ZEL_HOME when it holds more than white space (not made
// absolute here), else the default home name under the user's home directory.
Result<std::string> DefaultLocalHome();
// Sets the home name DefaultLocalHome uses under the user's home directory (each build flavour has its own). Called
// once at process start, before any other thread runs; an empty name restores DefaultLocalHomeDirName.
void UseLocalHomeDirName(std::string_view name);
std::string LocalHomeDirName();
// The name joined to the user's home directory (the name is not checked). Failures: "resolve user home: %w",
// "resolve user home: %q is not an absolute path".
Result<std::string> LocalHomeNamed(std::string_view name);
// The home roots this program may own: the local home and the five known home names under the user's home
// directory, each made absolute, cleaned and with its links resolved where that works; duplicates dropped, sorted
// by bytes.
Result<std::vector<std::string>> AppOwnedLocalRoots();
// The five home names any build of this program has used.
inline constexpr std::string_view KnownLocalHomeDirNames[] = {".quillomar", ".quillomar-zel", ".quillomar-zel-v2",
                                                              ".quillomar-zel-v2-staging", ".quillomar-zel-v2-dev"};

// Joins the layout's paths from an absolute Doveza root, an absolute local home and the manifest (its folderId as
// stored). Nothing is checked or touched.
StorageLayout layoutFromManifest(std::string_view folderRoot, std::string_view localHome,
                                 const FolderManifest& manifest);

// The identity rule of folderId: the trimmed text parses as a UUID whose canonical text equals its lower-case form.
// Failure: "folder manifest has an invalid folderId".
Status validateFolderID(std::string_view id);
// Only "controlled" is accepted: "unsupported history mode %q; only controlled Folders are supported".
Status validateMode(std::string_view mode);

// Reads "folder.json": a regular file (not a link) of at most 1 MiB. Decoding is lenient: undeclared keys are
// ignored, keys match their fields without regard to case, the last of repeated keys wins; a value of the wrong
// type or anything after the object fails with "parse folder manifest: %w". Read failures are returned unchanged.
Result<FolderManifest> readFolderManifest(std::string_view path);

// Whether the shared root holds an entry of the store format this program no longer reads ("config.json",
// "repo.db", "smartfolder.db" or "agent.db", of any kind).
bool legacyFolderStoreExists(std::string_view sharedRoot);

// Writes "folder.json" in the shared root atomically (0644): the eight keys in order, two-space indent, "<", ">"
// and "&" escaped, a final newline.
Status writeFolderManifest(std::string_view sharedRoot, const FolderManifest& manifest);

// A layout and whether the call that produced it created the manifest.
struct InitializedLayout {
  StorageLayout layout;
  bool created = false;
};

// Initialises a Doveza or adopts the one already there. A new manifest gets format 1, the given identity (trimmed)
// or a new random one, the mode, the given name (trimmed) or the directory's base name, type "Unclassified", an
// empty description and the present UTC time. An existing manifest is checked (identity when one is given, format,
// identity rule, mode) but its mode is not compared with the requested one. Creates the shared directories (0755)
// and the local directories of the layout (0700), never the databases.
Result<InitializedLayout> initializeStorageLayout(std::string_view folderPath, std::string_view localHome,
                                                  std::string_view mode, std::string_view folderID,
                                                  std::string_view name);
Result<InitializedLayout> InitializeStorageLayout(std::string_view folderPath, std::string_view localHome,
                                                  std::string_view mode);
Result<InitializedLayout> InitializeStorageLayoutAs(std::string_view folderPath, std::string_view localHome,
                                                    std::string_view mode, std::string_view folderID);
// Prepares an empty existing directory to receive a Doveza cloned from its Team copy, with the remote identity.
Result<StorageLayout> InitializeControlledClone(std::string_view destination, std::string_view localHome,
                                                std::string_view remoteFolderID, std::string_view name);

// Rewrites the manifest the layout carries after `edit` changed the copy it is given: only the descriptive fields
// (name, type, description, createdAt) may change ("folder identity, format, and mode are immutable"); updatedAt
// becomes now. The layout itself is not changed. Returns the written manifest.
Result<FolderManifest> UpdateFolderManifest(const StorageLayout& layout,
                                            const std::function<Status(FolderManifest&)>& edit);

// Settles the ref transactions an interrupted process left in the layout's "ref-transactions" (rolled forward or
// aborted under the workspace mutation lock). Installed once at start by the ref layer; none settles nothing.
using RefTransactionSettler = std::function<Status(const StorageLayout&)>;
void SetRefTransactionSettler(RefTransactionSettler settler);

// Resolves an existing Doveza: the local home (empty means DefaultLocalHome; "invalid local home" when it cannot be
// made absolute), the Doveza path ("invalid folder path" when empty; a whole drive is refused), the shared root (a
// real directory; missing is the platform's not-found failure), the manifest (version 1, a valid folderId, a valid
// mode), "objects" and "refs" (real directories), "ref-transactions" (created when missing; the only thing
// resolution creates), then the pending ref transactions are settled. The local root is never created here.
Result<StorageLayout> ResolveStorageLayout(std::string_view folderPath, std::string_view localHome);

}  // namespace quillomar::layout
