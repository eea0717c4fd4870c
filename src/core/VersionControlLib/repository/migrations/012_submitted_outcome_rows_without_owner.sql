DELETE FROM state_projection_base WHERE projector = 'submitted_outcomes';
DELETE FROM submitted_outcome_keys;
DELETE FROM submitted_outcome_tags;
DELETE FROM shared_tag_sources;
DELETE FROM failed_shared_tag_sources;
DELETE FROM submitted_tag_counts;
DROP TABLE submitted_outcome_rows;

CREATE TABLE submitted_outcome_rows (
  outcome_id TEXT PRIMARY KEY,
  order_key TEXT NOT NULL UNIQUE,
  revision_id TEXT NOT NULL,
  status TEXT NOT NULL,
  author_id TEXT NOT NULL,
  reviewer_id TEXT NOT NULL,
  superseded INTEGER NOT NULL,
  failed INTEGER NOT NULL,
  value_json TEXT NOT NULL
);
CREATE INDEX idx_submitted_outcome_rows_current ON submitted_outcome_rows(superseded, order_key);
CREATE INDEX idx_submitted_outcome_rows_author ON submitted_outcome_rows(author_id, status, order_key);
CREATE INDEX idx_submitted_outcome_rows_status ON submitted_outcome_rows(status, order_key);
CREATE INDEX idx_submitted_outcome_rows_reviewer ON submitted_outcome_rows(reviewer_id, status, order_key);
