CREATE TABLE company_ai_teams (
    team_id TEXT PRIMARY KEY,
    team_name TEXT NOT NULL,
    members_own_ai_allowed INTEGER NOT NULL CHECK (members_own_ai_allowed IN (0, 1))
);
