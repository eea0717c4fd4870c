-- Connections become per Doveza: one connected row per client and Doveza, one waiting row per client and requested
-- Doveza, and at most one connection per client for calls from outside every Doveza.
CREATE TABLE external_assistant_connections_v2 (
    id TEXT PRIMARY KEY,
    client_key TEXT NOT NULL,
    name TEXT NOT NULL,
    folder_id TEXT NOT NULL DEFAULT '',
    requested_folder_id TEXT NOT NULL DEFAULT '',
    outside INTEGER NOT NULL DEFAULT 0 CHECK (outside IN (0, 1)),
    state TEXT NOT NULL CHECK (state IN ('waiting', 'connected')),
    requested_at TEXT NOT NULL,
    connected_at TEXT NOT NULL DEFAULT '',
    CHECK ((state = 'connected') = (folder_id <> '')),
    CHECK (outside = 0 OR state = 'connected')
);

INSERT INTO external_assistant_connections_v2
    (id, client_key, name, folder_id, requested_folder_id, outside, state, requested_at, connected_at)
SELECT id, client_key, name, folder_id, '', CASE WHEN state = 'connected' THEN 1 ELSE 0 END, state, requested_at,
       connected_at
FROM external_assistant_connections;

DROP TABLE external_assistant_connections;
ALTER TABLE external_assistant_connections_v2 RENAME TO external_assistant_connections;

CREATE UNIQUE INDEX external_assistant_connections_folder
    ON external_assistant_connections (client_key, folder_id) WHERE state = 'connected';
CREATE UNIQUE INDEX external_assistant_connections_request
    ON external_assistant_connections (client_key, requested_folder_id) WHERE state = 'waiting';
CREATE UNIQUE INDEX external_assistant_connections_outside
    ON external_assistant_connections (client_key) WHERE outside = 1;
