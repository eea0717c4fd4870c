// Source references: what an Item, an App result or a Delivery Chat answer rests on (a Doveza file, a database
// query, captured outside content, a chat, the person's draft, a submitted Delivery), their validation, and
// `AppSources`, the bounded list that merges repeated sources and counts, rather than refuses, those beyond its cap.
//
// Two references name the same source when they agree in every member but `purpose` and `at` (for kind "file" also
// ignoring `id` and `locator`). Merging keeps the first reference, takes the incoming time when the kept one has none,
// empties a locator the two disagree on and joins different purposes with "; ", at most three of them.
//
// Pure functions; an AppSources value belongs to the one caller that fills it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/PortableContractLib/model/record.h"

namespace quillomar::portable {

struct AppSourceRef {
  std::string ID;
  std::string Kind;  // "file", "datasource", "external", "chat", "draft", "delivery" or another kind
  std::string Path;
  std::string CommitID;
  std::string ContentHash;
  std::string ParserID;
  std::string FactPath;
  std::string Locator;
  std::string RevisionID;
  std::string Title;
  std::string Purpose;
  std::string At;
};
constexpr auto FieldsOf(RecordTag<AppSourceRef>) {
  return FieldTable{Field("id", &AppSourceRef::ID),
                    Field("kind", &AppSourceRef::Kind),
                    FieldOmitEmpty("path", &AppSourceRef::Path),
                    FieldOmitEmpty("commitId", &AppSourceRef::CommitID),
                    FieldOmitEmpty("contentHash", &AppSourceRef::ContentHash),
                    FieldOmitEmpty("parserId", &AppSourceRef::ParserID),
                    FieldOmitEmpty("factPath", &AppSourceRef::FactPath),
                    FieldOmitEmpty("locator", &AppSourceRef::Locator),
                    FieldOmitEmpty("revisionId", &AppSourceRef::RevisionID),
                    FieldOmitEmpty("title", &AppSourceRef::Title),
                    FieldOmitEmpty("purpose", &AppSourceRef::Purpose),
                    FieldOmitEmpty("at", &AppSourceRef::At)};
}

inline constexpr size_t kMaxAppSources = 2000;
inline constexpr size_t kMaxSourcePurposeBytes = 400;

// The common member rules, then the rule of the reference's kind; false at the first rule that fails. Callers
// choose the message.
bool ValidAppSourceRef(const AppSourceRef& ref);

// White space collapsed to single spaces and trimmed, then cut to at most 400 bytes without splitting a character,
// trailing white space removed.
std::string ClipSourcePurpose(std::string_view purpose);

// The list with the reference merged into the first entry naming the same source, or appended; no cap.
std::vector<AppSourceRef> AppendAppSource(std::vector<AppSourceRef> list, const AppSourceRef& ref);

class AppSources {
 public:
  // 1 to 1999 is the cap itself; anything else means 2000.
  int Limit = 0;

  // Merges the reference into the kept entry naming the same source, appends it while there is room, or counts it
  // as omitted (once per distinct source).
  void Add(const AppSourceRef& ref);
  // The other list's kept references in order, then its omitted sources, each through Add. An omitted source is
  // known only by its merge key, with no purpose or time (and for a "file" no identity or locator); such a stripped
  // reference that fails ValidAppSourceRef is counted as omitted, never kept, because every reader of the list
  // would refuse it later.
  void AddAll(const AppSources& other);

  const std::vector<AppSourceRef>& Kept() const { return kept_; }
  size_t Omitted() const { return omitted_.size(); }

 private:
  size_t cap() const;

  std::vector<AppSourceRef> kept_;
  std::unordered_map<std::string, size_t> positions_;
  // Omitted sources: merge key text -> the stripped reference it stands for, so that AddAll can pass them on.
  std::unordered_map<std::string, AppSourceRef> omitted_;
};

// The list through a fresh AppSources with the default cap: the kept references and the number of distinct sources
// that did not fit.
std::pair<std::vector<AppSourceRef>, size_t> CapAppSources(const std::vector<AppSourceRef>& refs);

QUILLOMAR_PORTABLE_RECORD_EXTERN(AppSourceRef)

}  // namespace quillomar::portable
