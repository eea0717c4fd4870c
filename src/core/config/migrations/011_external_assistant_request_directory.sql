-- The working directory a waiting request came from, shown beside the name the assistant sent.
ALTER TABLE external_assistant_connections ADD COLUMN requested_cwd TEXT NOT NULL DEFAULT '';
