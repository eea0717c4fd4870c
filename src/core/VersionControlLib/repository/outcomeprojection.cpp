#include "core/VersionControlLib/repository/outcomeprojection.h"

#include <algorithm>
#include <set>
#include <utility>

namespace quillomar::repository {

namespace outcomeprojection_cpp {

constexpr char reviewerSeparator = '\x1f';

// The row columns in the order of the insert; scanRow reads them in this order.
constexpr std::string_view rowColumns =
    "outcome_id, order_key, revision_id, status, author_id, reviewer_id, superseded, failed, value_json, sent_back";

std::string selectRows(std::string_view rest) {
  std::string q = "SELECT ";
  q += rowColumns;
  q += " FROM submitted_outcome_rows";
  q += rest;
  return q;
}

std::vector<sqlitepool::Arg> argsOf(const std::vector<std::string>& texts) {
  return std::vector<sqlitepool::Arg>(texts.begin(), texts.end());
}

// scanSubmittedOutcome: the current row of `rows`.
Result<SubmittedOutcomeRow> scanRow(sqlitepool::Rows& rows) {
  SubmittedOutcomeRow r;
  std::string reviewers;
  QUILLOMAR_TRY(rows.Scan(r.OutcomeID, r.OrderKey, r.RevisionID, r.Status, r.AuthorID, reviewers, r.Superseded,
                          r.Failed, r.Value, r.SentBack));
  r.ReviewerIDs = splitReviewerIDs(reviewers);
  return r;
}

Result<std::vector<SubmittedOutcomeRow>> collectRows(Result<sqlitepool::Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<SubmittedOutcomeRow> out;
  while (rows->Next()) {
    auto r = scanRow(*rows);
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  QUILLOMAR_TRY(rows->Close());
  return out;
}

// queryStrings: the first column of every row as text.
Result<std::vector<std::string>> queryStrings(const Context& ctx, sqlitepool::Querier& q, std::string_view query,
                                              std::span<const sqlitepool::Arg> args) {
  auto rows = q.QueryArgs(ctx, query, args);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string s;
    QUILLOMAR_TRY(rows->Scan(s));
    out.push_back(std::move(s));
  }
  QUILLOMAR_TRY(rows->Close());
  return out;
}

// The texts without repeats, first occurrence first.
std::vector<std::string> distinct(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const auto& t : texts) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

Status exec(const Context& ctx, sqlitepool::Tx& tx, std::string_view query,
            std::span<const sqlitepool::Arg> args) {
  auto r = tx.ExecArgs(ctx, query, args);
  if (!r) return Fail(r.error());
  return Ok();
}

// adjustTagCount: adds the changes to the tag's row (creating it when every change is positive or zero) and drops
// the row once neither an Outcome nor a shared source holds the tag. The table's checks refuse a negative count
// or more current than all versions.
Status adjustTagCount(const Context& ctx, sqlitepool::Tx& tx, const std::string& tag, int64_t outcomes,
                      int64_t current, int64_t shared) {
  auto changed = tx.ExecContext(ctx,
                                "UPDATE submitted_tag_counts SET outcomes = outcomes + ?, current = current + ?, "
                                "shared = shared + ? WHERE tag = ?",
                                outcomes, current, shared, tag);
  if (!changed) return Fail(changed.error());
  if (changed->RowsAffected == 0) {
    if (outcomes < 0 || current < 0 || shared < 0) return Failf("tag %q has no count to take from", tag);
    auto inserted = tx.ExecContext(
        ctx, "INSERT INTO submitted_tag_counts (tag, outcomes, current, shared) VALUES (?, ?, ?, ?)", tag, outcomes,
        current, shared);
    if (!inserted) return Fail(inserted.error());
  }
  auto dropped = tx.ExecContext(
      ctx, "DELETE FROM submitted_tag_counts WHERE tag = ? AND outcomes = 0 AND shared = 0", tag);
  if (!dropped) return Fail(dropped.error());
  return Ok();
}

Status removeSubmittedOutcome(const Context& ctx, sqlitepool::Tx& tx, const std::string& id) {
  bool superseded = false;
  auto st = tx.QueryRowContext(ctx, "SELECT superseded FROM submitted_outcome_rows WHERE outcome_id = ?", id)
                .Scan(superseded);
  if (!st) {
    if (Is(st.error(), sqlitepool::ErrNoRows())) return Ok();
    return st;
  }
  const sqlitepool::Arg idArg[] = {id};
  auto tags = queryStrings(ctx, tx, "SELECT tag FROM submitted_outcome_tags WHERE outcome_id = ? ORDER BY tag",
                           idArg);
  if (!tags) return Fail(tags.error());
  for (const auto& tag : *tags) QUILLOMAR_TRY(adjustTagCount(ctx, tx, tag, -1, superseded ? 0 : -1, 0));
  QUILLOMAR_TRY(exec(ctx, tx, "DELETE FROM submitted_outcome_tags WHERE outcome_id = ?", idArg));
  QUILLOMAR_TRY(exec(ctx, tx, "DELETE FROM submitted_outcome_keys WHERE outcome_id = ?", idArg));
  QUILLOMAR_TRY(exec(ctx, tx, "DELETE FROM submitted_outcome_rows WHERE outcome_id = ?", idArg));
  return Ok();
}

Status replaceSharedTags(const Context& ctx, sqlitepool::Tx& tx, const SharedTagSource& source, bool rebuild) {
  const sqlitepool::Arg idArg[] = {source.ID};
  if (!rebuild) {
    auto held = queryStrings(ctx, tx, "SELECT tag FROM shared_tag_sources WHERE source_id = ? ORDER BY tag", idArg);
    if (!held) return Fail(held.error());
    for (const auto& tag : *held) QUILLOMAR_TRY(adjustTagCount(ctx, tx, tag, 0, 0, -1));
    QUILLOMAR_TRY(exec(ctx, tx, "DELETE FROM shared_tag_sources WHERE source_id = ?", idArg));
    QUILLOMAR_TRY(exec(ctx, tx, "DELETE FROM failed_shared_tag_sources WHERE source_id = ?", idArg));
  }
  if (source.Failed) return exec(ctx, tx, "INSERT INTO failed_shared_tag_sources (source_id) VALUES (?)", idArg);
  for (const auto& tag : distinct(source.Tags)) {
    auto inserted =
        tx.ExecContext(ctx, "INSERT INTO shared_tag_sources (source_id, tag) VALUES (?, ?)", source.ID, tag);
    if (!inserted) return Fail(inserted.error());
    QUILLOMAR_TRY(adjustTagCount(ctx, tx, tag, 0, 0, 1));
  }
  return Ok();
}

Status insertRow(const Context& ctx, sqlitepool::Tx& tx, const SubmittedOutcomeRow& row) {
  auto inserted = tx.ExecContext(ctx,
                                 "INSERT INTO submitted_outcome_rows (outcome_id, order_key, revision_id, status, "
                                 "author_id, reviewer_id, superseded, failed, value_json, sent_back) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                 row.OutcomeID, row.OrderKey, row.RevisionID, row.Status, row.AuthorID,
                                 joinReviewerIDs(row.ReviewerIDs), row.Superseded, row.Failed, row.Value,
                                 row.SentBack);
  if (!inserted) return Fail(inserted.error());
  for (const auto& k : row.Keys) {
    auto key = tx.ExecContext(
        ctx, "INSERT INTO submitted_outcome_keys (kind, key, outcome_id, position) VALUES (?, ?, ?, ?)", k.Kind,
        k.Key, row.OutcomeID, k.Position);
    if (!key) return Fail(key.error());
  }
  for (const auto& tag : distinct(row.Tags)) {
    auto t = tx.ExecContext(ctx, "INSERT INTO submitted_outcome_tags (outcome_id, tag) VALUES (?, ?)",
                            row.OutcomeID, tag);
    if (!t) return Fail(t.error());
    QUILLOMAR_TRY(adjustTagCount(ctx, tx, tag, 1, row.Superseded ? 0 : 1, 0));
  }
  return Ok();
}

// commit_id of the refs row "HEAD"; empty without the row.
Result<std::optional<objects::ObjectId>> headCommit(const Context& ctx, sqlitepool::Querier& q) {
  std::string head;
  auto st = q.QueryRowContext(ctx, "SELECT commit_id FROM refs WHERE name = ?", "HEAD").Scan(head);
  if (!st) {
    if (Is(st.error(), sqlitepool::ErrNoRows())) return std::optional<objects::ObjectId>();
    return Fail(st.error());
  }
  return rowOptionalObjectId(head);
}

}  // namespace outcomeprojection_cpp

std::string joinReviewerIDs(const std::vector<std::string>& reviewers) {
  if (reviewers.empty()) return "";
  std::string out(1, outcomeprojection_cpp::reviewerSeparator);
  for (const auto& r : reviewers) {
    out += r;
    out += outcomeprojection_cpp::reviewerSeparator;
  }
  return out;
}

std::vector<std::string> splitReviewerIDs(std::string_view column) {
  std::vector<std::string> out;
  if (column.empty()) return out;
  if (column.front() == outcomeprojection_cpp::reviewerSeparator) column.remove_prefix(1);
  if (!column.empty() && column.back() == outcomeprojection_cpp::reviewerSeparator) column.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    const size_t end = column.find(outcomeprojection_cpp::reviewerSeparator, start);
    if (end == std::string_view::npos) {
      out.emplace_back(column.substr(start));
      return out;
    }
    out.emplace_back(column.substr(start, end - start));
    start = end + 1;
  }
}

SubmittedOutcomeCondition submittedOutcomeWhere(const SubmittedOutcomeQuery& query) {
  // Whole-identity matching: instr over the separated column, never LIKE, whose "%" and "_" identities may hold.
  constexpr std::string_view isReviewer = "instr(reviewer_id, char(31) || ? || char(31)) > 0";
  std::vector<std::string> parts;
  SubmittedOutcomeCondition c;
  if (!query.IncludeSuperseded) parts.emplace_back("superseded = 0");
  if (!query.AuthorID.empty()) {
    parts.emplace_back("author_id = ?");
    c.args.push_back(query.AuthorID);
  }
  if (!query.ReviewerID.empty()) {
    parts.emplace_back(isReviewer);
    c.args.push_back(query.ReviewerID);
  }
  if (!query.Status.empty()) {
    parts.emplace_back("status = ?");
    c.args.push_back(query.Status);
  }
  if (!query.AttentionFor.empty()) {
    parts.push_back("(superseded = 0 AND ((status = 'pending_review' AND " + std::string(isReviewer) +
                    ") OR (status = 'changes_requested' AND author_id = ?)))");
    c.args.push_back(query.AttentionFor);
    c.args.push_back(query.AttentionFor);
  }
  if (parts.empty()) {
    c.text = "1";
    return c;
  }
  // Failed rows always match: their columns cannot be trusted, so no filter may hide them from the caller that
  // recomputes them.
  c.text = "(failed = 1 OR (";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) c.text += " AND ";
    c.text += parts[i];
  }
  c.text += "))";
  return c;
}

Status UpdateSubmittedOutcomes(const Context& ctx, Repository& repo, const SubmittedOutcomeUpdate& update) {
  namespace op = outcomeprojection_cpp;
  auto tx = repo.db.BeginTx(ctx);
  if (!tx) return Fail(tx.error());
  // Any early return below destroys the transaction, which rolls it back.
  auto head = op::headCommit(ctx, *tx);
  if (!head) return Fail(head.error());
  if (!*head || *head != update.Next.SourceCommitID) return Fail(ErrStateProjectionMoved());
  auto base = readStateProjectionBase(ctx, *tx, submittedOutcomesProjector);
  if (!base) return Fail(base.error());
  if (base->found != update.ExpectedFound || (base->found && base->base != update.Expected)) {
    return Fail(ErrStateProjectionMoved());
  }
  if (update.Rebuild) {
    for (std::string_view table : {"DELETE FROM submitted_outcome_rows", "DELETE FROM submitted_outcome_keys",
                                   "DELETE FROM submitted_outcome_tags", "DELETE FROM shared_tag_sources",
                                   "DELETE FROM failed_shared_tag_sources", "DELETE FROM submitted_tag_counts"}) {
      QUILLOMAR_TRY(op::exec(ctx, *tx, table, {}));
    }
  } else {
    for (const auto& id : update.Remove) QUILLOMAR_TRY(op::removeSubmittedOutcome(ctx, *tx, id));
  }
  for (const auto& row : update.Rows) QUILLOMAR_TRY(op::insertRow(ctx, *tx, row));
  for (const auto& source : update.SharedTags) {
    QUILLOMAR_TRY(op::replaceSharedTags(ctx, *tx, source, update.Rebuild));
  }
  auto based = tx->ExecContext(ctx,
                               "INSERT INTO state_projection_base (projector, projector_version, source_commit_id, "
                               "state_root) VALUES (?, ?, ?, ?) ON CONFLICT (projector) DO UPDATE SET "
                               "projector_version = excluded.projector_version, "
                               "source_commit_id = excluded.source_commit_id, state_root = excluded.state_root",
                               submittedOutcomesProjector, update.Next.Version,
                               optionalObjectIdHex(update.Next.SourceCommitID),
                               optionalObjectIdHex(update.Next.StateRoot));
  if (!based) return Fail(based.error());
  return tx->Commit();
}

Status DiscardSubmittedOutcomes(const Context& ctx, Repository& repo, const StateProjectionBase& base) {
  auto done = repo.db.ExecContext(ctx,
                                  "DELETE FROM state_projection_base WHERE projector = ? AND projector_version = ? "
                                  "AND source_commit_id = ? AND state_root = ?",
                                  submittedOutcomesProjector, base.Version, optionalObjectIdHex(base.SourceCommitID),
                                  optionalObjectIdHex(base.StateRoot));
  if (!done) return Fail(done.error());
  return Ok();
}

Status ReadSubmittedOutcomes(const Context& ctx, Repository& repo,
                             const std::function<Status(SubmittedOutcomeSnapshot&)>& fn) {
  return readTransaction(ctx, repo, [&](sqlitepool::Conn& conn) -> Status {
    SubmittedOutcomeSnapshot snapshot(ctx, conn);
    auto head = outcomeprojection_cpp::headCommit(ctx, conn);
    if (!head) return Fail(head.error());
    snapshot.Head = *head;
    auto base = readStateProjectionBase(ctx, conn, submittedOutcomesProjector);
    if (!base) return Fail(base.error());
    snapshot.Base = std::move(base->base);
    snapshot.Found = base->found;
    return fn(snapshot);
  });
}

// ---- the snapshot's queries ----

Result<std::vector<std::string>> SubmittedOutcomeSnapshot::strings(std::string_view query,
                                                                   std::span<const sqlitepool::Arg> args) {
  return outcomeprojection_cpp::queryStrings(ctx_, *conn_, query, args);
}

Result<int64_t> SubmittedOutcomeSnapshot::count(std::string_view query, std::span<const sqlitepool::Arg> args) {
  int64_t n = 0;
  auto rows = conn_->QueryArgs(ctx_, query, args);
  QUILLOMAR_TRY(sqlitepool::Row(std::move(rows)).Scan(n));
  return n;
}

Result<std::vector<SubmittedOutcomeRow>> SubmittedOutcomeSnapshot::Page(std::string_view after, int64_t limit,
                                                                        const SubmittedOutcomeQuery& query) {
  if (limit <= 0) return Failf("invalid submitted Outcome page");
  auto cond = submittedOutcomeWhere(query);
  auto args = outcomeprojection_cpp::argsOf(cond.args);
  args.emplace_back(after);
  args.emplace_back(limit);
  return outcomeprojection_cpp::collectRows(conn_->QueryArgs(
      ctx_, outcomeprojection_cpp::selectRows(" WHERE " + cond.text + " AND order_key > ? ORDER BY order_key LIMIT ?"),
      args));
}

Result<int64_t> SubmittedOutcomeSnapshot::Count(const SubmittedOutcomeQuery& query) {
  auto cond = submittedOutcomeWhere(query);
  auto args = outcomeprojection_cpp::argsOf(cond.args);
  return count("SELECT COUNT(*) FROM submitted_outcome_rows WHERE " + cond.text, args);
}

Status SubmittedOutcomeSnapshot::Each(const Visitor& visit) {
  auto rows = conn_->QueryContext(ctx_, outcomeprojection_cpp::selectRows(" ORDER BY order_key"));
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    auto r = outcomeprojection_cpp::scanRow(*rows);
    if (!r) return Fail(r.error());
    QUILLOMAR_TRY(visit(*r));
  }
  return rows->Close();
}

Status SubmittedOutcomeSnapshot::EachKeyed(const Visitor& visit) {
  return Each([&](const SubmittedOutcomeRow& plain) -> Status {
    SubmittedOutcomeRow row = plain;
    const sqlitepool::Arg idArg[] = {row.OutcomeID};
    auto tags = strings("SELECT tag FROM submitted_outcome_tags WHERE outcome_id = ? ORDER BY tag", idArg);
    if (!tags) return Fail(tags.error());
    row.Tags = std::move(*tags);
    auto keys = conn_->QueryContext(ctx_,
                                    "SELECT kind, key, position FROM submitted_outcome_keys WHERE outcome_id = ? "
                                    "ORDER BY kind, key, position",
                                    row.OutcomeID);
    if (!keys) return Fail(keys.error());
    while (keys->Next()) {
      SubmittedOutcomeKey k;
      QUILLOMAR_TRY(keys->Scan(k.Kind, k.Key, k.Position));
      row.Keys.push_back(std::move(k));
    }
    QUILLOMAR_TRY(keys->Close());
    return visit(row);
  });
}

Result<std::vector<SubmittedOutcomeRow>> SubmittedOutcomeSnapshot::Rows(const std::vector<std::string>& outcomeIDs) {
  std::vector<SubmittedOutcomeRow> out;
  const std::string query = outcomeprojection_cpp::selectRows(" WHERE outcome_id = ?");
  for (const auto& id : outcomeIDs) {
    auto found = outcomeprojection_cpp::collectRows(conn_->QueryContext(ctx_, query, id));
    if (!found) return Fail(found.error());
    for (auto& r : *found) out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const SubmittedOutcomeRow& a, const SubmittedOutcomeRow& b) {
    return a.OrderKey < b.OrderKey;
  });
  return out;
}

Result<SubmittedOutcomeAttention> SubmittedOutcomeSnapshot::Attention(std::string_view user) {
  SubmittedOutcomeAttention a;
  const std::string u(user);
  auto st = conn_->QueryRowContext(
      ctx_,
      "SELECT "
      "COALESCE(SUM(status = 'pending_review' AND instr(reviewer_id, char(31) || ? || char(31)) > 0), 0), "
      "COALESCE(SUM(status = 'changes_requested' AND author_id = ?), 0), "
      "COALESCE(SUM(status = 'pending_review' AND author_id = ? AND reviewer_id <> '' "
      "AND instr(reviewer_id, char(31) || ? || char(31)) = 0), 0), "
      "COALESCE(SUM(status = 'completed' AND author_id = ?), 0) "
      "FROM submitted_outcome_rows WHERE superseded = 0 AND failed = 0 "
      "AND (author_id = ? OR instr(reviewer_id, char(31) || ? || char(31)) > 0)",
      u, u, u, u, u, u, u).Scan(a.Review, a.Revise, a.Waiting, a.Completed);
  if (!st) return Fail(st.error());
  return a;
}

Result<std::map<std::string, SubmittedOutcomeChain>> SubmittedOutcomeSnapshot::Chains(
    std::string_view kind, const std::vector<std::string>& keys) {
  std::map<std::string, SubmittedOutcomeChain> out;
  for (const auto& key : keys) {
    if (out.contains(key)) continue;
    SubmittedOutcomeChain c;
    auto st = conn_->QueryRowContext(ctx_,
                                     "SELECT COUNT(*), COALESCE(SUM(r.sent_back), 0) FROM submitted_outcome_keys k "
                                     "JOIN submitted_outcome_rows r ON r.outcome_id = k.outcome_id "
                                     "WHERE k.kind = ? AND k.key = ? AND r.failed = 0 "
                                     "AND (r.superseded = 1 OR r.status = 'completed')",
                                     kind, key)
                  .Scan(c.Versions, c.SentBack);
    if (!st) return Fail(st.error());
    if (c.Versions > 0) out.emplace(key, c);
  }
  return out;
}

Result<std::vector<SubmittedOutcomeKeyMatch>> SubmittedOutcomeSnapshot::KeyMatches(std::string_view kind,
                                                                                   std::string_view key) {
  auto rows = conn_->QueryContext(ctx_,
                                  "SELECT outcome_id, position FROM submitted_outcome_keys WHERE kind = ? AND key = ? "
                                  "ORDER BY outcome_id, position",
                                  kind, key);
  if (!rows) return Fail(rows.error());
  std::vector<SubmittedOutcomeKeyMatch> out;
  while (rows->Next()) {
    SubmittedOutcomeKeyMatch m;
    QUILLOMAR_TRY(rows->Scan(m.OutcomeID, m.Position));
    out.push_back(std::move(m));
  }
  QUILLOMAR_TRY(rows->Close());
  return out;
}

Result<std::vector<std::string>> SubmittedOutcomeSnapshot::Tags(bool allVersions) {
  // The counts say who holds each tag, so the list costs one read of the counts instead of the tag tables.
  if (allVersions) return strings("SELECT tag FROM submitted_tag_counts ORDER BY tag", {});
  return strings("SELECT tag FROM submitted_tag_counts WHERE current > 0 OR shared > 0 ORDER BY tag", {});
}

Result<std::map<std::string, SubmittedTagCount>> SubmittedOutcomeSnapshot::TagCounts() {
  auto rows = conn_->QueryContext(ctx_, "SELECT tag, outcomes, current, shared FROM submitted_tag_counts");
  if (!rows) return Fail(rows.error());
  std::map<std::string, SubmittedTagCount> out;
  while (rows->Next()) {
    std::string tag;
    SubmittedTagCount c;
    QUILLOMAR_TRY(rows->Scan(tag, c.Outcomes, c.Current, c.Shared));
    out.emplace(std::move(tag), c);
  }
  QUILLOMAR_TRY(rows->Close());
  return out;
}

Result<std::map<std::string, std::vector<std::string>>> SubmittedOutcomeSnapshot::SharedTags() {
  auto rows = conn_->QueryContext(ctx_, "SELECT source_id, tag FROM shared_tag_sources ORDER BY source_id, tag");
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::vector<std::string>> out;
  while (rows->Next()) {
    std::string source, tag;
    QUILLOMAR_TRY(rows->Scan(source, tag));
    out[std::move(source)].push_back(std::move(tag));
  }
  QUILLOMAR_TRY(rows->Close());
  return out;
}

Result<int64_t> SubmittedOutcomeSnapshot::FailedRows() {
  return count("SELECT COUNT(*) FROM submitted_outcome_rows WHERE failed = 1", {});
}

Result<int64_t> SubmittedOutcomeSnapshot::FailedSharedSources() {
  return count("SELECT COUNT(*) FROM failed_shared_tag_sources", {});
}

}  // namespace quillomar::repository
