CREATE TABLE external_assistant_connections (
    id TEXT PRIMARY KEY,
    client_key TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    folder_id TEXT NOT NULL DEFAULT '',
    state TEXT NOT NULL CHECK (state IN ('waiting', 'connected')),
    requested_at TEXT NOT NULL,
    connected_at TEXT NOT NULL DEFAULT '',
    CHECK ((state = 'connected') = (folder_id <> ''))
);

CREATE TABLE external_assistant_deliveries (
    folder_id TEXT NOT NULL,
    delivery_id TEXT NOT NULL,
    connection_id TEXT NOT NULL,
    assistant TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (folder_id, delivery_id)
);
CREATE INDEX external_assistant_deliveries_connection ON external_assistant_deliveries (connection_id);
