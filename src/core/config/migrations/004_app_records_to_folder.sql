-- App records now live in each Doveza's local database; the device-private copies go without being copied.
DROP INDEX IF EXISTS standalone_app_results_by_app;
DROP TABLE IF EXISTS standalone_app_grants;
DROP TABLE IF EXISTS standalone_app_parameters;
DROP TABLE IF EXISTS standalone_app_states;
DROP TABLE IF EXISTS standalone_app_secrets;
DROP TABLE IF EXISTS standalone_app_results;

-- Ciphertext sealed with this installation's key but kept outside this database cannot be probed from here: a
-- provider records its kind once it has sealed a value, and the row stays, so a lost key is reported, not replaced.
CREATE TABLE encrypted_state_markers (
    kind TEXT PRIMARY KEY,
    marked_at TEXT NOT NULL
);
