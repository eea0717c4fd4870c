-- Initial schema of the configuration database.

CREATE TABLE IF NOT EXISTS app_config (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    app_name TEXT NOT NULL DEFAULT 'Quillomar Zel V2',
    app_version TEXT NOT NULL DEFAULT '0.1.0',
    app_environment TEXT NOT NULL DEFAULT 'local',
    app_debug BOOLEAN NOT NULL DEFAULT FALSE,
    ui_theme TEXT NOT NULL DEFAULT 'light',
    ui_language TEXT NOT NULL DEFAULT 'en',
    ui_preferences TEXT NOT NULL DEFAULT '{}'
        CHECK (json_valid(ui_preferences) AND json_type(ui_preferences) = 'object'),
    logging_level TEXT NOT NULL DEFAULT 'info',
    logging_enabled BOOLEAN NOT NULL DEFAULT TRUE,
    project_settings TEXT NOT NULL DEFAULT '{}'
        CHECK (json_valid(project_settings) AND json_type(project_settings) = 'object'),
    storage_settings TEXT NOT NULL DEFAULT '{}'
        CHECK (json_valid(storage_settings) AND json_type(storage_settings) = 'object'),
    current_llm_provider TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TRIGGER IF NOT EXISTS update_app_config_updated_at
AFTER UPDATE ON app_config
FOR EACH ROW
BEGIN
    UPDATE app_config SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.id;
END;

INSERT OR IGNORE INTO app_config (id) VALUES (1);

CREATE TABLE IF NOT EXISTS llm_providers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    provider_type TEXT NOT NULL,
    config TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_llm_providers_type ON llm_providers (provider_type);
CREATE INDEX IF NOT EXISTS idx_llm_providers_name ON llm_providers (name);
CREATE INDEX IF NOT EXISTS idx_llm_providers_updated_at ON llm_providers (updated_at);

CREATE TRIGGER IF NOT EXISTS update_llm_providers_updated_at
AFTER UPDATE ON llm_providers
FOR EACH ROW
BEGIN
    UPDATE llm_providers SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.id;
END;

CREATE TABLE IF NOT EXISTS smart_folders (
    id TEXT PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    last_opened_at TEXT NOT NULL,
    demo INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_smart_folders_last_opened ON smart_folders (last_opened_at DESC);

CREATE TABLE IF NOT EXISTS installation_identity (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    installation_id TEXT NOT NULL UNIQUE,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS datasource_login_profiles (
    id TEXT PRIMARY KEY,
    connector_id TEXT NOT NULL,
    label TEXT NOT NULL COLLATE NOCASE,
    ciphertext BLOB NOT NULL,
    nonce BLOB NOT NULL,
    algorithm TEXT NOT NULL CHECK (algorithm = 'AES-256-GCM'),
    key_version INTEGER NOT NULL DEFAULT 1 CHECK (key_version >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (connector_id, label)
);
CREATE INDEX IF NOT EXISTS idx_datasource_login_profiles_connector
    ON datasource_login_profiles (connector_id, label);

CREATE TABLE IF NOT EXISTS datasource_local_bindings (
    folder_id TEXT NOT NULL REFERENCES smart_folders (id) ON DELETE CASCADE,
    capability_id TEXT NOT NULL,
    connector_id TEXT NOT NULL,
    device_config_json TEXT NOT NULL DEFAULT '{}',
    private_login_ciphertext BLOB,
    private_login_nonce BLOB,
    private_login_algorithm TEXT CHECK (private_login_algorithm IS NULL OR private_login_algorithm = 'AES-256-GCM'),
    private_login_key_version INTEGER CHECK (private_login_key_version IS NULL OR private_login_key_version >= 1),
    login_profile_id TEXT REFERENCES datasource_login_profiles (id) ON DELETE RESTRICT,
    revision TEXT NOT NULL,
    PRIMARY KEY (folder_id, capability_id),
    CHECK (login_profile_id IS NULL OR private_login_ciphertext IS NULL),
    CHECK ((private_login_ciphertext IS NULL AND private_login_nonce IS NULL AND private_login_algorithm IS NULL
            AND private_login_key_version IS NULL)
        OR (private_login_ciphertext IS NOT NULL AND private_login_nonce IS NOT NULL
            AND private_login_algorithm IS NOT NULL AND private_login_key_version IS NOT NULL))
);
CREATE INDEX IF NOT EXISTS idx_datasource_local_bindings_profile ON datasource_local_bindings (login_profile_id);

CREATE TABLE IF NOT EXISTS capability_local_creations (
    folder_id TEXT NOT NULL REFERENCES smart_folders (id) ON DELETE CASCADE,
    capability_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    request_digest TEXT NOT NULL,
    binding_revision TEXT NOT NULL,
    created_profile_id TEXT NOT NULL,
    created_profile_revision TEXT NOT NULL,
    completed INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (folder_id, capability_id)
);

CREATE TABLE IF NOT EXISTS remote_mcp_credential_profiles (
    id TEXT PRIMARY KEY,
    scope_key TEXT NOT NULL,
    label TEXT NOT NULL COLLATE NOCASE,
    auth_kind TEXT NOT NULL CHECK (auth_kind IN ('none', 'bearer', 'header', 'oauth')),
    ciphertext BLOB NOT NULL,
    nonce BLOB NOT NULL,
    algorithm TEXT NOT NULL CHECK (algorithm = 'AES-256-GCM'),
    key_version INTEGER NOT NULL DEFAULT 1 CHECK (key_version >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    authorization_identity TEXT NOT NULL DEFAULT '',
    UNIQUE (scope_key, label)
);

CREATE TABLE IF NOT EXISTS remote_mcp_local_bindings (
    folder_id TEXT NOT NULL REFERENCES smart_folders (id) ON DELETE CASCADE,
    server_id TEXT NOT NULL,
    credential_endpoint_template TEXT NOT NULL,
    credential_endpoint_origin TEXT NOT NULL,
    auth_kind TEXT NOT NULL DEFAULT 'none' CHECK (auth_kind IN ('none', 'bearer', 'header', 'oauth')),
    oauth_authorization_origin TEXT NOT NULL DEFAULT '',
    oauth_token_origin TEXT NOT NULL DEFAULT '',
    auth_ciphertext BLOB,
    auth_nonce BLOB,
    auth_algorithm TEXT CHECK (auth_algorithm IS NULL OR auth_algorithm = 'AES-256-GCM'),
    auth_key_version INTEGER CHECK (auth_key_version IS NULL OR auth_key_version >= 1),
    updated_at TEXT NOT NULL,
    authorization_identity TEXT NOT NULL DEFAULT '',
    credential_profile_id TEXT REFERENCES remote_mcp_credential_profiles (id) ON DELETE RESTRICT,
    credential_scope_key TEXT NOT NULL DEFAULT '',
    credential_endpoint_hash TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (folder_id, server_id),
    CHECK ((auth_ciphertext IS NULL AND auth_nonce IS NULL AND auth_algorithm IS NULL AND auth_key_version IS NULL)
        OR (auth_ciphertext IS NOT NULL AND auth_nonce IS NOT NULL AND auth_algorithm IS NOT NULL
            AND auth_key_version IS NOT NULL))
);
CREATE INDEX IF NOT EXISTS idx_remote_mcp_bindings_credential_profile
    ON remote_mcp_local_bindings (credential_profile_id);

CREATE TABLE IF NOT EXISTS local_mcp_bindings (
    folder_id TEXT NOT NULL REFERENCES smart_folders (id) ON DELETE CASCADE,
    server_id TEXT NOT NULL,
    content_ref TEXT NOT NULL,
    lock_object_hash TEXT NOT NULL,
    runtime_bundle_digest TEXT NOT NULL,
    artifact_digest TEXT NOT NULL,
    artifact_path TEXT NOT NULL,
    platform TEXT NOT NULL,
    launch_plan_hash TEXT NOT NULL,
    launch_approved INTEGER NOT NULL DEFAULT 0 CHECK (launch_approved IN (0, 1)),
    runtime_secret_ciphertext BLOB,
    runtime_secret_nonce BLOB,
    runtime_secret_algorithm TEXT
        CHECK (runtime_secret_algorithm IS NULL OR runtime_secret_algorithm = 'AES-256-GCM'),
    runtime_secret_key_version INTEGER CHECK (runtime_secret_key_version IS NULL OR runtime_secret_key_version >= 1),
    updated_at TEXT NOT NULL,
    authorization_identity TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (folder_id, server_id),
    CHECK ((runtime_secret_ciphertext IS NULL AND runtime_secret_nonce IS NULL AND runtime_secret_algorithm IS NULL
            AND runtime_secret_key_version IS NULL)
        OR (runtime_secret_ciphertext IS NOT NULL AND runtime_secret_nonce IS NOT NULL
            AND runtime_secret_algorithm IS NOT NULL AND runtime_secret_key_version IS NOT NULL))
);

CREATE TABLE IF NOT EXISTS local_mcp_binding_generations (
    folder_id TEXT NOT NULL REFERENCES smart_folders (id) ON DELETE CASCADE,
    server_id TEXT NOT NULL,
    generation INTEGER NOT NULL CHECK (generation > 0),
    PRIMARY KEY (folder_id, server_id)
);

-- The generation counts every change of a binding, so a setup task begun under an older one can be fenced off. A
-- binding removed together with its Doveza leaves no counter behind: the triggers act only while the Doveza exists.
CREATE TRIGGER IF NOT EXISTS local_mcp_binding_generation_insert
AFTER INSERT ON local_mcp_bindings
FOR EACH ROW
WHEN EXISTS (SELECT 1 FROM smart_folders WHERE id = NEW.folder_id)
BEGIN
    INSERT INTO local_mcp_binding_generations (folder_id, server_id, generation)
    VALUES (NEW.folder_id, NEW.server_id, 1)
    ON CONFLICT (folder_id, server_id) DO UPDATE SET generation = generation + 1;
END;

CREATE TRIGGER IF NOT EXISTS local_mcp_binding_generation_update
AFTER UPDATE ON local_mcp_bindings
FOR EACH ROW
WHEN EXISTS (SELECT 1 FROM smart_folders WHERE id = NEW.folder_id)
BEGIN
    INSERT INTO local_mcp_binding_generations (folder_id, server_id, generation)
    VALUES (NEW.folder_id, NEW.server_id, 1)
    ON CONFLICT (folder_id, server_id) DO UPDATE SET generation = generation + 1;
END;

CREATE TRIGGER IF NOT EXISTS local_mcp_binding_generation_delete
AFTER DELETE ON local_mcp_bindings
FOR EACH ROW
WHEN EXISTS (SELECT 1 FROM smart_folders WHERE id = OLD.folder_id)
BEGIN
    INSERT INTO local_mcp_binding_generations (folder_id, server_id, generation)
    VALUES (OLD.folder_id, OLD.server_id, 1)
    ON CONFLICT (folder_id, server_id) DO UPDATE SET generation = generation + 1;
END;

CREATE TABLE IF NOT EXISTS package_registry_credential_profiles (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    ecosystem TEXT NOT NULL CHECK (ecosystem IN ('npm', 'pypi')),
    registry_origin TEXT NOT NULL,
    token_ciphertext BLOB NOT NULL,
    token_nonce BLOB NOT NULL,
    algorithm TEXT NOT NULL CHECK (algorithm = 'AES-256-GCM'),
    key_version INTEGER NOT NULL CHECK (key_version >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (ecosystem, registry_origin, label)
);

CREATE TABLE IF NOT EXISTS skill_bindings (
    folder_id TEXT NOT NULL REFERENCES smart_folders (id) ON DELETE CASCADE,
    skill_id TEXT NOT NULL,
    installation_id TEXT NOT NULL,
    bundle_revision TEXT NOT NULL,
    bundle_hash TEXT NOT NULL,
    device_authorization_identity TEXT NOT NULL DEFAULT '',
    runtime_contract TEXT NOT NULL DEFAULT '',
    runtime_bundle_digest TEXT NOT NULL DEFAULT '',
    artifact_digest TEXT NOT NULL DEFAULT '',
    artifact_path TEXT NOT NULL DEFAULT '',
    platform TEXT NOT NULL DEFAULT '',
    setup_plan_hash TEXT NOT NULL DEFAULT '',
    runtime_network TEXT NOT NULL DEFAULT 'off' CHECK (runtime_network IN ('off', 'internet')),
    secret_env_names_json TEXT NOT NULL DEFAULT '[]',
    runtime_secret_ciphertext BLOB,
    runtime_secret_nonce BLOB,
    runtime_secret_algorithm TEXT
        CHECK (runtime_secret_algorithm IS NULL OR runtime_secret_algorithm = 'AES-256-GCM'),
    runtime_secret_key_version INTEGER CHECK (runtime_secret_key_version IS NULL OR runtime_secret_key_version >= 1),
    status TEXT NOT NULL CHECK (status IN ('configured', 'needs_local_setup', 'awaiting_local_setup', 'installing',
        'needs_login', 'needs_security_review', 'runtime_bundle_missing', 'runtime_bundle_corrupted',
        'package_unavailable', 'requires_app_update', 'invalid_bundle', 'unsupported_runtime')),
    error_code TEXT NOT NULL DEFAULT '',
    error_text TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL,
    PRIMARY KEY (folder_id, skill_id, installation_id),
    CHECK ((runtime_secret_ciphertext IS NULL AND runtime_secret_nonce IS NULL AND runtime_secret_algorithm IS NULL
            AND runtime_secret_key_version IS NULL)
        OR (runtime_secret_ciphertext IS NOT NULL AND runtime_secret_nonce IS NOT NULL
            AND runtime_secret_algorithm IS NOT NULL AND runtime_secret_key_version IS NOT NULL))
);
CREATE INDEX IF NOT EXISTS idx_skill_bindings_status ON skill_bindings (folder_id, installation_id, status);

CREATE TABLE IF NOT EXISTS skill_binding_publications (
    folder_id TEXT NOT NULL REFERENCES smart_folders (id) ON DELETE CASCADE,
    skill_id TEXT NOT NULL,
    installation_id TEXT NOT NULL,
    publication_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (folder_id, skill_id, installation_id)
);
CREATE INDEX IF NOT EXISTS idx_skill_binding_publications_updated
    ON skill_binding_publications (installation_id, updated_at);

CREATE TABLE IF NOT EXISTS cloud_account (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    server_url TEXT NOT NULL,
    user_id TEXT NOT NULL,
    email TEXT NOT NULL,
    display_name TEXT NOT NULL,
    active_team_id TEXT NOT NULL DEFAULT '',
    session_id TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
