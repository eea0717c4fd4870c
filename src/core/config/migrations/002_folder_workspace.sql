-- The device-local working Team scope of a Doveza; it neither publishes nor alters the Doveza's origin.
ALTER TABLE smart_folders ADD COLUMN workspace_team_id TEXT NOT NULL DEFAULT '';
