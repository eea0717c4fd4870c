ALTER TABLE submitted_outcome_rows ADD COLUMN sent_back INTEGER NOT NULL DEFAULT 0;
