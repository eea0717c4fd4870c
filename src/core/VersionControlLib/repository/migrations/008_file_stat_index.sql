CREATE TABLE IF NOT EXISTS file_stat_index (
  normalized_path TEXT PRIMARY KEY,
  size_bytes INTEGER NOT NULL,
  modified_ns INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  device INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  recorded_ns INTEGER NOT NULL
) WITHOUT ROWID;
