CREATE TABLE IF NOT EXISTS state_projection_base (
  projector TEXT PRIMARY KEY,
  projector_version INTEGER NOT NULL,
  source_commit_id TEXT NOT NULL,
  state_root TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS submitted_outcome_rows (
  outcome_id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  order_key TEXT NOT NULL UNIQUE,
  revision_id TEXT NOT NULL,
  status TEXT NOT NULL,
  author_id TEXT NOT NULL,
  reviewer_id TEXT NOT NULL,
  superseded INTEGER NOT NULL,
  failed INTEGER NOT NULL,
  value_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_submitted_outcome_rows_current ON submitted_outcome_rows(superseded, order_key);
CREATE INDEX IF NOT EXISTS idx_submitted_outcome_rows_author ON submitted_outcome_rows(author_id, status, order_key);
CREATE INDEX IF NOT EXISTS idx_submitted_outcome_rows_status ON submitted_outcome_rows(status, order_key);
CREATE INDEX IF NOT EXISTS idx_submitted_outcome_rows_reviewer
  ON submitted_outcome_rows(reviewer_id, status, order_key);
