CREATE INDEX IF NOT EXISTS idx_file_versions_commit_content ON file_versions(commit_id, content_hash);
