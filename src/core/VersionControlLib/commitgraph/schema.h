// The commit graph's table in version-index.db, as migration "007_commit_graph" of the repository database creates
// it (the repository's migration set embeds this step; nothing here runs it).
#pragma once

#include <string_view>

namespace quillomar::commitgraph {

inline constexpr std::string_view CommitGraphMigrationVersion = "007_commit_graph";
inline constexpr std::string_view CommitGraphMigrationSQL =
    "CREATE TABLE IF NOT EXISTS commit_graph (\n"
    "  commit_id TEXT PRIMARY KEY,\n"
    "  parents TEXT NOT NULL,\n"
    "  generation INTEGER NOT NULL CHECK (generation >= 1)\n"
    ") WITHOUT ROWID;\n";

}  // namespace quillomar::commitgraph
