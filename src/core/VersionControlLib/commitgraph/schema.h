// The commit graph's table in version-index.db. Its one definition is the repository database's migration
// "007_commit_graph" (repository/migrations/007_commit_graph.sql); this library embeds that same file so that the
// graph's tests and stand-in databases build the table from the released text. Nothing here runs the migration.
#pragma once

#include <string_view>

namespace quillomar::commitgraph {

inline constexpr std::string_view CommitGraphMigrationVersion = "007_commit_graph";
// The text of migration 007.
std::string_view CommitGraphMigrationSQL();

}  // namespace quillomar::commitgraph
