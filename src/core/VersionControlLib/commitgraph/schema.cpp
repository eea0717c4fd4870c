#include "core/VersionControlLib/commitgraph/schema.h"

#include "core/VersionControlLib/sqlmigrate/migrate.h"

namespace quillomar::commitgraph {

// Generated from repository/migrations/007_commit_graph.sql.
sqlmigrate::EmbeddedFS commitGraphMigrationFS();

std::string_view CommitGraphMigrationSQL() { return commitGraphMigrationFS().front().Data; }

}  // namespace quillomar::commitgraph
