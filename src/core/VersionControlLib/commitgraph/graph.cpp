#include "core/VersionControlLib/commitgraph/graph.h"

#include <array>
#include <utility>

#include "core/VersionControlLib/layout/layout.h"
#include "core/VersionControlLib/sqlitepool/pool.h"
#include "core/base/utf8.h"
#include "platform/fs.h"

namespace quillomar::commitgraph {

namespace graph_detail {

// The value of each byte as a hexadecimal digit of either case (rows have always been accepted in both), or -1.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

// The id a row spells with 64 hexadecimal digits, checked and decoded in one pass: every parent of every row a deep
// query reads comes through here.
bool parseCommitID(std::string_view text, std::vector<objects::ObjectId>& out) {
  if (text.size() != 64) return false;
  Sha256Digest bytes{};
  int bad = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = kHexValue[static_cast<unsigned char>(text[2 * i])];
    const int lo = kHexValue[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= hi | lo;
    bytes[i] = static_cast<uint8_t>(((hi & 0xf) << 4) | (lo & 0xf));
  }
  if (bad < 0) return false;
  out.emplace_back(bytes);
  return true;
}

// The parents of a row as the table stores them: identities joined by single spaces. Lookups are the inner loop of
// every deep query, so this common form is taken apart by position; anything else goes through fields().
bool canonicalParents(std::string_view text, std::vector<objects::ObjectId>& out) {
  if (text.empty()) return true;
  if ((text.size() + 1) % 65 != 0) return false;
  const size_t count = (text.size() + 1) / 65;
  for (size_t i = 1; i < count; ++i) {
    if (text[i * 65 - 1] != ' ') return false;
  }
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (!parseCommitID(text.substr(i * 65, 64), out)) {
      out.clear();
      return false;
    }
  }
  return true;
}

bool asciiSpace(char c) { return (c >= '\t' && c <= '\r') || c == ' '; }

// The parts of `text` between runs of Unicode white space.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  // Stored rows are ASCII (hexadecimal ids and single spaces): split them byte by byte. A byte outside ASCII may
  // start a multi-byte white space, so such a text is split by decoded runes instead.
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && asciiSpace(text[i])) ++i;
      const size_t start = i;
      while (i < text.size() && !asciiSpace(text[i])) ++i;
      if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
  }
  size_t start = 0;
  bool inField = false;
  for (size_t i = 0; i < text.size();) {
    const DecodedRune r = DecodeRune(text.substr(i));
    const bool space = IsWhiteSpace(r.rune);
    if (space && inField) {
      out.push_back(text.substr(start, i - start));
      inField = false;
    } else if (!space && !inField) {
      start = i;
      inField = true;
    }
    i += r.size;
  }
  if (inField) out.push_back(text.substr(start));
  return out;
}

const char* const kTableExists =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='commit_graph')";

std::function<void()> nothing() {
  return [] {};
}

// The query reader's connection reads the file through a memory map of up to this many bytes: a deep query looks up
// rows all over the table, and reading each page into the connection's own cache costs more than the lookup. It is
// a setting of this connection alone (nothing of the database changes), and the mapped pages are the system's file
// cache, not memory of the process.
const char* const kReaderMapSize = "PRAGMA mmap_size = 268435456";

// Whether the table exists and holds a row; any failure counts as no.
bool tableHasRows(const Context& ctx, sqlitepool::Querier& q) {
  bool any = false;
  return q.QueryRowContext(ctx, "SELECT EXISTS(SELECT 1 FROM commit_graph)").Scan(any) && any;
}

}  // namespace graph_detail

struct sqlCommitGraph::heldRead {
  std::optional<sqlitepool::Tx> tx;
};

std::optional<commitGraphEntry> sqlCommitGraph::LookupCommit(const Context& ctx, const objects::ObjectId& id) const {
  using namespace graph_detail;
  sqlitepool::Querier* q = &db_;
  if (held_) {
    if (!held_->tx) return std::nullopt;  // released
    q = &*held_->tx;
  }
  std::string parents;
  int64_t generation = 0;
  auto st = q->QueryRowContext(ctx, "SELECT parents, generation FROM commit_graph WHERE commit_id=?", id.Hex())
                .Scan(parents, generation);
  if (!st || generation <= 0) return std::nullopt;
  commitGraphEntry entry;
  entry.Generation = generation;
  if (canonicalParents(parents, entry.Parents)) return entry;
  const std::vector<std::string_view> parts = fields(parents);
  entry.Parents.reserve(parts.size());
  for (std::string_view part : parts) {
    if (!parseCommitID(part, entry.Parents)) return std::nullopt;
  }
  return entry;
}

std::shared_ptr<commitGraph> commitGraphFromDB(const Context& ctx, sqlitepool::DB db) {
  if (!graph_detail::tableHasRows(ctx, db)) return nullptr;
  return std::make_shared<sqlCommitGraph>(std::move(db));
}

openedCommitGraph openCommitGraph(const Context& ctx, const layout::StorageLayout& layout) {
  using namespace graph_detail;
  if (layout.VersionIndexDB.empty() || !platform::Stat(layout.VersionIndexDB)) return {nullptr, nothing()};
  auto db = sqlitepool::OpenDirect(ctx, "file:" + sqlitepool::URIPath(layout.VersionIndexDB) +
                                            "?mode=ro&_busy_timeout=5000");
  if (!db) return {nullptr, nothing()};
  db->SetMaxOpenConns(1);
  db->SetMaxIdleConns(1);
  // Speed alone depends on it, so a failure is no reason to go without the graph.
  (void)db->ExecContext(ctx, kReaderMapSize);
  auto held = std::make_shared<sqlCommitGraph::heldRead>();
  if (auto tx = db->BeginTx(ctx)) held->tx.emplace(std::move(*tx));
  // The emptiness check is the transaction's first read, so it sees the snapshot every lookup will see.
  const bool usable = held->tx && tableHasRows(ctx, *held->tx);
  if (!usable) {
    held->tx.reset();
    (void)db->Close();
    return {nullptr, nothing()};
  }
  auto graph = std::make_shared<sqlCommitGraph>(*db);
  graph->held_ = held;
  return {std::move(graph), [held, handle = std::move(*db)]() mutable {
            held->tx.reset();  // ends the read transaction (a rollback: nothing was written)
            (void)handle.Close();
          }};
}

openedCommitGraph openCommitGraph(const Context& ctx, const sqlitepool::DB& repositoryDB) {
  return {commitGraphFromDB(ctx, repositoryDB), graph_detail::nothing()};
}

Status insertCommitGraphTx(const Context& ctx, sqlitepool::Querier& tx, std::string_view id,
                           std::span<const std::string> parents) {
  auto exists = commitGraphTable(ctx, tx);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Ok();
  int64_t largest = 0;
  for (const std::string& parent : parents) {
    int64_t generation = 0;
    auto st = tx.QueryRowContext(ctx, "SELECT generation FROM commit_graph WHERE commit_id=?", parent).Scan(generation);
    if (!st) {
      if (Is(st.error(), sqlitepool::ErrNoRows())) return Ok();  // the commit stays out until its parent is in
      return Fail(st.error());
    }
    if (generation > largest) largest = generation;
  }
  std::string joined;
  for (size_t i = 0; i < parents.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += parents[i];
  }
  auto r = tx.ExecContext(ctx, "INSERT OR IGNORE INTO commit_graph(commit_id, parents, generation) VALUES (?, ?, ?)",
                          id, joined, largest + 1);
  if (!r) return Fail(r.error());
  return Ok();
}

Status rebuildCommitGraphEntry(const Context& ctx, sqlitepool::DB& repositoryDB, std::string_view id,
                               std::span<const std::string> parents) {
  auto tx = repositoryDB.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  QUILLOMAR_TRY(insertCommitGraphTx(ctx, *tx, id, parents));  // the transaction rolls back when it goes
  return tx->Commit();
}

Result<bool> commitGraphTable(const Context& ctx, sqlitepool::Querier& db) {
  bool exists = false;
  QUILLOMAR_TRY(db.QueryRowContext(ctx, graph_detail::kTableExists).Scan(exists));
  return exists;
}

Result<bool> hasCommitGraphEntry(const Context& ctx, sqlitepool::Querier& db, std::string_view id) {
  bool exists = false;
  QUILLOMAR_TRY(db.QueryRowContext(ctx, "SELECT EXISTS(SELECT 1 FROM commit_graph WHERE commit_id=?)", id).Scan(exists));
  return exists;
}

}  // namespace quillomar::commitgraph
