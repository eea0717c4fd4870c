// The submitted-Outcome projection: a local read model, in the repository database, of the submitted Outcomes of
// one Doveza state root. One row per submitted Outcome version ("submitted_outcome_rows"), its lookup keys and tags,
// the tags of shared sources and incrementally kept tag counts, all derived from one state root and tagged with the
// base (projector "submitted_outcomes") they came from.
//
// The versioned state stays the source of truth: rows are served only while their base names the current HEAD and
// the projector version the reader expects, they are never uploaded or merged, and deleting them only forces a
// rebuild. How rows, order keys, keys and values are made is the caller's business; they are stored and returned
// unchanged.
//
// Reviewer identities are stored as one text: each identity preceded and followed by the unit separator (code 31),
// so "r1" and "r2" are "\x1fr1\x1fr2\x1f" and no reviewer is the empty text. Matching searches for separator +
// identity + separator with instr, never LIKE ("%" and "_" are legal in identities), so only whole identities match.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/VersionControlLib/repository/repository.h"
#include "core/VersionControlLib/repository/stateprojection.h"
#include "core/VersionControlLib/sqlitepool/sql.h"
#include "core/base/context.h"
#include "core/base/result.h"

namespace quillomar::repository {

// The projector name of the base row.
inline constexpr std::string_view submittedOutcomesProjector = "submitted_outcomes";

struct SubmittedOutcomeKey {
  std::string Kind;
  std::string Key;
  int64_t Position = 0;
  friend bool operator==(const SubmittedOutcomeKey&, const SubmittedOutcomeKey&) = default;
};

struct SubmittedOutcomeRow {
  std::string OutcomeID;
  std::string OrderKey;
  std::string RevisionID;
  std::string Status;  // "pending_review", "changes_requested" or "completed"
  std::string AuthorID;
  std::vector<std::string> ReviewerIDs;
  bool Superseded = false;  // a newer version of the same Delivery exists
  bool Failed = false;      // the list view could not be computed; readers compute it again
  std::string Value;        // value_json
  bool SentBack = false;
  std::vector<std::string> Tags;
  std::vector<SubmittedOutcomeKey> Keys;
  friend bool operator==(const SubmittedOutcomeRow&, const SubmittedOutcomeRow&) = default;
};

struct SubmittedOutcomeKeyMatch {
  std::string OutcomeID;
  int64_t Position = 0;
  friend bool operator==(const SubmittedOutcomeKeyMatch&, const SubmittedOutcomeKeyMatch&) = default;
};

struct SharedTagSource {
  std::string ID;
  std::vector<std::string> Tags;
  bool Failed = false;
};

struct SubmittedOutcomeUpdate {
  StateProjectionBase Expected;
  bool ExpectedFound = false;
  StateProjectionBase Next;
  bool Rebuild = false;
  std::vector<std::string> Remove;
  std::vector<SubmittedOutcomeRow> Rows;
  std::vector<SharedTagSource> SharedTags;
};

// Empty text means no condition.
struct SubmittedOutcomeQuery {
  bool IncludeSuperseded = false;
  std::string AuthorID;
  std::string ReviewerID;
  std::string Status;
  std::string AttentionFor;
};

struct SubmittedOutcomeAttention {
  int64_t Review = 0;
  int64_t Revise = 0;
  int64_t Waiting = 0;
  int64_t Completed = 0;
  friend bool operator==(const SubmittedOutcomeAttention&, const SubmittedOutcomeAttention&) = default;
};

struct SubmittedOutcomeChain {
  int64_t Versions = 0;
  int64_t SentBack = 0;
  friend bool operator==(const SubmittedOutcomeChain&, const SubmittedOutcomeChain&) = default;
};

struct SubmittedTagCount {
  int64_t Outcomes = 0;
  int64_t Current = 0;
  int64_t Shared = 0;
  friend bool operator==(const SubmittedTagCount&, const SubmittedTagCount&) = default;
};

// One read transaction's view of the projection. Valid only inside the function given to ReadSubmittedOutcomes;
// every query runs on that transaction's connection under its context, so all of them see one state.
class SubmittedOutcomeSnapshot {
 public:
  SubmittedOutcomeSnapshot(const Context& ctx, sqlitepool::Conn& conn) : ctx_(ctx), conn_(&conn) {}

  std::optional<objects::ObjectId> Head;  // commit_id of the refs row "HEAD"; none without that row
  StateProjectionBase Base;
  bool Found = false;  // a base row exists

  // At most `limit` matching rows with order_key greater than `after`, ascending; Tags and Keys stay empty.
  // "invalid submitted Outcome page" for a limit of 0 or less.
  Result<std::vector<SubmittedOutcomeRow>> Page(std::string_view after, int64_t limit,
                                                const SubmittedOutcomeQuery& query);
  Result<int64_t> Count(const SubmittedOutcomeQuery& query);
  using Visitor = std::function<Status(const SubmittedOutcomeRow&)>;
  // Every row ascending by order_key; the visitor's error stops the walk and is returned.
  Status Each(const Visitor& visit);
  // As Each, with the row's tags (ascending) and keys (by kind, key, position) filled.
  Status EachKeyed(const Visitor& visit);
  // The rows of the given identities (absent ones skipped, repeated ones repeated), ascending by order_key.
  Result<std::vector<SubmittedOutcomeRow>> Rows(const std::vector<std::string>& outcomeIDs);
  Result<SubmittedOutcomeAttention> Attention(std::string_view user);
  // For each key with matches that are not failed and either superseded or "completed": how many (a key listed at
  // two positions of one Outcome counts twice) and how many were sent back. Keys without such matches are absent.
  Result<std::map<std::string, SubmittedOutcomeChain>> Chains(std::string_view kind,
                                                              const std::vector<std::string>& keys);
  Result<std::vector<SubmittedOutcomeKeyMatch>> KeyMatches(std::string_view kind, std::string_view key);
  // Tags held by a shared source or an Outcome (any version with allVersions, else a current one), ascending.
  Result<std::vector<std::string>> Tags(bool allVersions);
  Result<std::map<std::string, SubmittedTagCount>> TagCounts();
  Result<std::map<std::string, std::vector<std::string>>> SharedTags();
  Result<int64_t> FailedRows();
  Result<int64_t> FailedSharedSources();

 private:
  Result<std::vector<std::string>> strings(std::string_view query, std::span<const sqlitepool::Arg> args);
  Result<int64_t> count(std::string_view query, std::span<const sqlitepool::Arg> args);

  Context ctx_;
  sqlitepool::Conn* conn_;
};

// Applies one update in one write transaction: checks that HEAD is Next.SourceCommitID and that the base is the one
// the update expected (else ErrStateProjectionMoved), then rebuilds or removes, inserts the rows with their keys and
// tags, replaces the listed shared sources' tags, keeps the tag counts and writes the new base. Any failure leaves
// the projection as it was. Tag counts that would have to go below zero fail with "tag %q has no count to take from".
Status UpdateSubmittedOutcomes(const Context& ctx, Repository& repo, const SubmittedOutcomeUpdate& update);
// Deletes the "submitted_outcomes" base only while it still equals `base`; the rows stay.
Status DiscardSubmittedOutcomes(const Context& ctx, Repository& repo, const StateProjectionBase& base);
// Runs `fn` with a snapshot inside readTransaction. The function holds the repository's only connection: it must
// not use the repository database any other way (an update inside it would wait forever).
Status ReadSubmittedOutcomes(const Context& ctx, Repository& repo,
                             const std::function<Status(SubmittedOutcomeSnapshot&)>& fn);

// The condition Page and Count share, with its arguments in order. Failed rows match whatever the query asks.
struct SubmittedOutcomeCondition {
  std::string text;
  std::vector<std::string> args;
};
SubmittedOutcomeCondition submittedOutcomeWhere(const SubmittedOutcomeQuery& query);

// The reviewer column for a list of identities, and the list back from the column.
std::string joinReviewerIDs(const std::vector<std::string>& reviewers);
std::vector<std::string> splitReviewerIDs(std::string_view column);

}  // namespace quillomar::repository
