-- Device-private records of Apps run without a Delivery.
CREATE TABLE standalone_app_grants (
    folder_id TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    app_id TEXT NOT NULL,
    app_revision_id TEXT NOT NULL,
    declaration_hash TEXT NOT NULL,
    granted_at TEXT NOT NULL,
    PRIMARY KEY (folder_id, actor_id, app_id, app_revision_id)
);

CREATE TABLE standalone_app_parameters (
    folder_id TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    app_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (folder_id, actor_id, app_id)
);

CREATE TABLE standalone_app_states (
    folder_id TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    app_id TEXT NOT NULL,
    schema_hash TEXT NOT NULL,
    generation INTEGER NOT NULL,
    payload BLOB NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (folder_id, actor_id, app_id)
);

CREATE TABLE standalone_app_secrets (
    folder_id TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    app_id TEXT NOT NULL,
    name TEXT NOT NULL,
    ciphertext BLOB NOT NULL,
    nonce BLOB NOT NULL,
    algorithm TEXT NOT NULL,
    key_version INTEGER NOT NULL,
    rejected INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (folder_id, actor_id, app_id, name)
);

CREATE TABLE standalone_app_results (
    folder_id TEXT NOT NULL,
    actor_id TEXT NOT NULL,
    id TEXT NOT NULL,
    app_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (folder_id, actor_id, id)
);
CREATE INDEX standalone_app_results_by_app ON standalone_app_results (folder_id, actor_id, app_id, created_at);
