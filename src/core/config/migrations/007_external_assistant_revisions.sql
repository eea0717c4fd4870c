CREATE TABLE external_assistant_revisions (
    folder_id TEXT NOT NULL,
    delivery_id TEXT NOT NULL,
    root_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (folder_id, delivery_id)
);
CREATE INDEX external_assistant_revisions_root ON external_assistant_revisions (folder_id, root_id);
