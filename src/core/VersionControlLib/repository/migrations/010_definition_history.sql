CREATE TABLE IF NOT EXISTS definition_history (
  domain TEXT NOT NULL,
  definition_id TEXT NOT NULL,
  revision_id TEXT NOT NULL,
  generation INTEGER NOT NULL CHECK (generation >= 1),
  PRIMARY KEY (domain, definition_id, revision_id)
) WITHOUT ROWID;
