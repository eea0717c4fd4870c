ALTER TABLE commits ADD COLUMN file_rows_commit_id TEXT;
