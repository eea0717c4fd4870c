ALTER TABLE file_versions RENAME COLUMN document_data_json TO metadata_json;
