CREATE TABLE IF NOT EXISTS commit_graph (
  commit_id TEXT PRIMARY KEY,
  parents TEXT NOT NULL,
  generation INTEGER NOT NULL CHECK (generation >= 1)
) WITHOUT ROWID;
