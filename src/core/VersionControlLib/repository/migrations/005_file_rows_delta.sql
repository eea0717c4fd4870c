ALTER TABLE commits ADD COLUMN file_rows_base_id TEXT;

CREATE VIEW IF NOT EXISTS commit_file_rows AS
SELECT c.id AS commit_id, fv.id, fv.path, fv.normalized_path, fv.file_type, fv.size_bytes, fv.modified_at,
       fv.content_hash, fv.manifest_hash, fv.is_deleted, fv.is_binary, fv.entry_type, fv.metadata_json
FROM commits c
JOIN file_versions fv ON fv.commit_id = COALESCE(c.file_rows_commit_id, c.id)
UNION ALL
SELECT c.id AS commit_id, bv.id, bv.path, bv.normalized_path, bv.file_type, bv.size_bytes, bv.modified_at,
       bv.content_hash, bv.manifest_hash, bv.is_deleted, bv.is_binary, bv.entry_type, bv.metadata_json
FROM commits c
JOIN commits o ON o.id = COALESCE(c.file_rows_commit_id, c.id)
JOIN file_versions bv ON bv.commit_id = o.file_rows_base_id
WHERE o.file_rows_base_id IS NOT NULL
  AND NOT EXISTS (
    SELECT 1 FROM file_versions ov WHERE ov.commit_id = o.id AND ov.normalized_path = bv.normalized_path
  );
