CREATE INDEX IF NOT EXISTS idx_file_versions_path_commit ON file_versions(normalized_path, commit_id);

CREATE TABLE IF NOT EXISTS commit_summaries (
  projector TEXT NOT NULL,
  commit_id TEXT NOT NULL,
  summary_json TEXT NOT NULL,
  PRIMARY KEY (projector, commit_id)
);
