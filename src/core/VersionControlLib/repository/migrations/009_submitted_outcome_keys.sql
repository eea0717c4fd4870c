CREATE TABLE IF NOT EXISTS submitted_outcome_keys (
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  outcome_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  PRIMARY KEY (kind, key, outcome_id, position)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_submitted_outcome_keys_outcome ON submitted_outcome_keys(outcome_id);

CREATE TABLE IF NOT EXISTS submitted_outcome_tags (
  outcome_id TEXT NOT NULL,
  tag TEXT NOT NULL,
  PRIMARY KEY (outcome_id, tag)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS shared_tag_sources (
  source_id TEXT NOT NULL,
  tag TEXT NOT NULL,
  PRIMARY KEY (source_id, tag)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS failed_shared_tag_sources (
  source_id TEXT PRIMARY KEY
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS submitted_tag_counts (
  tag TEXT PRIMARY KEY,
  outcomes INTEGER NOT NULL CHECK (outcomes >= 0),
  current INTEGER NOT NULL CHECK (current >= 0 AND current <= outcomes),
  shared INTEGER NOT NULL CHECK (shared >= 0)
) WITHOUT ROWID;
