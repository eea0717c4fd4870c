CREATE TABLE IF NOT EXISTS commits (
  id TEXT PRIMARY KEY,
  parent_id TEXT,
  mode TEXT NOT NULL CHECK (mode IN ('controlled', 'adapted')),
  kind TEXT NOT NULL CHECK (kind IN ('user_commit', 'scan_checkpoint', 'system_commit', 'soft_commit')),
  message TEXT,
  created_at TEXT NOT NULL,
  created_by TEXT,
  file_count INTEGER NOT NULL DEFAULT 0,
  content_root_hash TEXT,
  restorable INTEGER NOT NULL DEFAULT 0,
  event_type TEXT NOT NULL DEFAULT 'observed_change'
);
CREATE INDEX IF NOT EXISTS idx_commits_created_at ON commits(created_at DESC);

CREATE TABLE IF NOT EXISTS file_versions (
  id TEXT PRIMARY KEY,
  commit_id TEXT NOT NULL REFERENCES commits(id),
  path TEXT NOT NULL,
  normalized_path TEXT NOT NULL,
  file_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  modified_at TEXT,
  content_hash TEXT,
  manifest_hash TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  is_binary INTEGER NOT NULL DEFAULT 1,
  entry_type TEXT NOT NULL DEFAULT 'file' CHECK (entry_type IN ('file', 'directory')),
  document_data_json TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_file_versions_commit_path ON file_versions(commit_id, normalized_path);

CREATE TABLE IF NOT EXISTS change_events (
  id TEXT PRIMARY KEY,
  commit_id TEXT NOT NULL REFERENCES commits(id),
  path TEXT NOT NULL,
  old_path TEXT,
  change_type TEXT NOT NULL CHECK (change_type IN ('added', 'modified', 'deleted', 'renamed', 'unchanged')),
  old_file_version_id TEXT REFERENCES file_versions(id),
  new_file_version_id TEXT REFERENCES file_versions(id),
  old_content_hash TEXT,
  new_content_hash TEXT,
  size_delta INTEGER
);
CREATE INDEX IF NOT EXISTS idx_change_events_commit ON change_events(commit_id);
CREATE INDEX IF NOT EXISTS idx_change_events_commit_type_path ON change_events(commit_id, change_type, path);
CREATE INDEX IF NOT EXISTS idx_change_events_old_file_version ON change_events(old_file_version_id);
CREATE INDEX IF NOT EXISTS idx_change_events_new_file_version ON change_events(new_file_version_id);

CREATE TABLE IF NOT EXISTS scan_runs (
  id TEXT PRIMARY KEY,
  commit_id TEXT REFERENCES commits(id),
  started_at TEXT NOT NULL,
  completed_at TEXT NOT NULL,
  file_count INTEGER NOT NULL DEFAULT 0,
  changed_file_count INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  error TEXT
);
CREATE INDEX IF NOT EXISTS idx_scan_runs_commit ON scan_runs(commit_id);

CREATE TABLE IF NOT EXISTS refs (
  name TEXT PRIMARY KEY,
  commit_id TEXT NOT NULL REFERENCES commits(id),
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS chunks (
  hash TEXT PRIMARY KEY,
  size_bytes INTEGER NOT NULL,
  storage_path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  ref_count INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS file_manifests (
  hash TEXT PRIMARY KEY,
  file_size_bytes INTEGER NOT NULL,
  chunk_count INTEGER NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS file_manifest_chunks (
  manifest_hash TEXT NOT NULL REFERENCES file_manifests(hash),
  chunk_hash TEXT NOT NULL REFERENCES chunks(hash),
  chunk_order INTEGER NOT NULL,
  offset_start INTEGER NOT NULL,
  offset_end INTEGER NOT NULL,
  PRIMARY KEY (manifest_hash, chunk_order)
);
CREATE INDEX IF NOT EXISTS idx_file_manifest_chunks_chunk ON file_manifest_chunks(chunk_hash);
