// Where one Doveza keeps its data: the shared root ".quillomar" inside the Doveza directory (manifest, objects, refs,
// pending ref transactions; it travels with the Doveza) and the per-device local root "folders/<folderId>" under the
// local home (databases, lock files, staging areas, workspaces, runtimes, caches, logs).
//
// What is here so far is what the object store needs: the layout record with every path, the manifest record it is
// built from, the local home, the lenient reading of "folder.json" and the resolution of an existing Doveza.
// Resolution does not yet refuse a whole-drive Doveza root, and it does not settle pending ref transactions: both
// belong to the ref layer, which sits above the object store. Initialisation and manifest updates are not here yet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
void SetLocalHomeDirName(std::string_view name);
std::string LocalHomeDirName();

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

// Resolves an existing Doveza: the local home (empty means DefaultLocalHome; "invalid local home" when it cannot be
// made absolute), the Doveza path ("invalid folder path" when empty), the shared root (a real directory; missing is
// the platform's not-found failure), the manifest (version 1, a valid folderId, a valid mode), "objects" and "refs"
// (real directories), and "ref-transactions" (created when missing; the only thing resolution creates). The local
// root is never created here.
Result<StorageLayout> ResolveStorageLayout(std::string_view folderPath, std::string_view localHome);

}  // namespace quillomar::layout
