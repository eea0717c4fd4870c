#include "core/PortableContractLib/model/appdata.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/filescope.h"
#include "core/PortableContractLib/model/patterns.h"
#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/base/utf8.h"

namespace quillomar::portable {
namespace appdata_impl {

constexpr std::array<std::string_view, 6> kResolveFieldFormats = {"text", "longtext", "number",
                                                                  "datetime", "url", "list"};
constexpr size_t kMaxResolveFields = 32;
constexpr size_t kMaxMergedSentences = 20;
constexpr size_t kMaxMergedSentenceBytes = 300;
constexpr size_t kMaxSettleQuestions = 20;
constexpr size_t kMaxSettleChoices = 6;
constexpr size_t kMaxChoiceDetailBytes = 300;
constexpr size_t kMaxGrants = 64;

bool ValidDataName(std::string_view name, size_t maxBytes) {
  return name.size() <= maxBytes && MatchPattern(Pattern::kAppDataName, name) && !name.ends_with('.') &&
         name.find("..") == std::string_view::npos;
}

bool ValidSettleID(std::string_view id) { return !id.empty() && id.size() <= 64 && ValidEntityID(id); }

}  // namespace appdata_impl

std::string NormalizeAppDataFolder(std::string_view folder) {
  std::string s(folder);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string_view v = TrimSpace(s);
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

bool ValidAppDataFolder(std::string_view folder) {
  return folder.size() <= kMaxAppDataFolderBytes && folder != "." && !folder.ends_with('/') &&
         ValidDeliveryFilePath(folder) && ValidText(folder, kMaxAppDataFolderBytes, true);
}

bool ValidAppDataCollection(std::string_view name) { return appdata_impl::ValidDataName(name, 64); }
bool ValidAppDataRecordID(std::string_view id) { return appdata_impl::ValidDataName(id, 128); }

Status validateAppData(const std::optional<AppDataDeclaration>& declaration) {
  if (!declaration) return Ok();
  const AppDataDeclaration& d = *declaration;
  if (NormalizeAppDataFolder(d.Suggest) != d.Suggest || !ValidAppDataFolder(d.Suggest)) {
    return Fail(Error("App data needs a suggested folder such as social/posts (no leading or trailing slash)"));
  }
  if (!d.Conflicts.empty() && d.Conflicts != "fork" && d.Conflicts != "latest" && d.Conflicts != "ask" &&
      d.Conflicts != "merge") {
    return Fail(Error("App data conflicts must be fork, latest, ask or merge"));
  }
  if (!d.Title.empty() && !MatchPattern(Pattern::kAppDataIdentifier, d.Title)) {
    return Fail(Error("runtime.appData.title names a top-level record field such as \"name\""));
  }
  if (!d.Settle.empty() && d.Conflicts != "ask") {
    return Fail(Error("runtime.appData.settle is only used with conflicts \"ask\"; remove it or declare ask"));
  }
  if (d.Conflicts == "ask" && d.Settle.empty()) {
    return Fail(Error(
        "runtime.appData declares conflicts \"ask\", so it names runtime.appData.settle: the id of a Python function "
        "in functions/ that describes what each device changed and returns the merged records a person chooses "
        "between, for example \"settle\" with {\"id\": \"settle\", \"entry\": \"functions/settle.py\", ...} in "
        "functions"));
  }
  if (!d.Settle.empty() && !ValidEntityID(d.Settle)) {
    return Fail(Error("runtime.appData.settle names a function id declared in functions, such as \"settle\""));
  }
  if (d.ResolveTemplate) {
    if (!d.Title.empty()) {
      return Fail(Error("runtime.appData declares the title twice; with resolveTemplate, name it only in "
                        "runtime.appData.resolveTemplate.title"));
    }
    return validateAppDataResolveTemplate(d.ResolveTemplate->Title, d.ResolveTemplate->Fields);
  }
  if ((d.Conflicts == "ask" || d.Conflicts == "merge") && d.Title.empty()) {
    return Fail(Error("runtime.appData with conflicts \"ask\" or \"merge\" names the record field that names a record "
                      "for people, in runtime.appData.resolveTemplate.title or runtime.appData.title"));
  }
  return Ok();
}

Status validateAppDataResolveTemplate(std::string_view title, const std::vector<AppDataResolveField>& fields) {
  using namespace appdata_impl;
  if (!MatchPattern(Pattern::kAppDataIdentifier, title)) {
    return Fail(Error("runtime.appData.resolveTemplate.title names the top-level record field that names a record, "
                      "such as \"name\""));
  }
  if (fields.empty() || fields.size() > kMaxResolveFields) {
    return Failf("runtime.appData.resolveTemplate.fields lists 1 to %d record fields to compare, such as "
                 "{\"key\": \"status\", \"label\": \"Status\"}",
                 kMaxResolveFields);
  }
  std::set<std::string_view> seen;
  for (size_t i = 0; i < fields.size(); ++i) {
    const AppDataResolveField& f = fields[i];
    if (!MatchPattern(Pattern::kAppDataIdentifier, f.Key)) {
      return Failf("runtime.appData.resolveTemplate.fields[%d].key must name a top-level record field such as "
                   "\"status\"",
                   i);
    }
    if (!seen.insert(f.Key).second) {
      return Failf("runtime.appData.resolveTemplate.fields lists %q twice; each key appears once", f.Key);
    }
    if (!ValidText(f.Label, 120, true)) {
      return Failf("runtime.appData.resolveTemplate.fields[%d] (%s) needs a label people read, such as \"Status\"", i,
                   f.Key);
    }
    if (!f.Format.empty() &&
        std::find(kResolveFieldFormats.begin(), kResolveFieldFormats.end(), f.Format) == kResolveFieldFormats.end()) {
      std::string formats;
      for (std::string_view name : kResolveFieldFormats) {
        if (!formats.empty()) formats += ", ";
        formats += name;
      }
      return Failf("runtime.appData.resolveTemplate.fields[%d] (%s) format must be one of %s", i, f.Key, formats);
    }
  }
  return Ok();
}

Status ValidateAppDataSettleQuestions(const AppDataSettleQuestions& q) {
  using namespace appdata_impl;
  if (q.Merged.size() > kMaxMergedSentences) return Failf("settle lists at most %d changes it merged", kMaxMergedSentences);
  for (const std::string& sentence : q.Merged) {
    if (!ValidText(sentence, kMaxMergedSentenceBytes, true)) {
      return Failf("settle's merged changes are short sentences people read (at most %d bytes)",
                   kMaxMergedSentenceBytes);
    }
  }
  if (q.Questions.size() > kMaxSettleQuestions) {
    return Failf("settle asks at most %d questions; merge more of the changes itself", kMaxSettleQuestions);
  }
  if (q.Merged.empty() && q.Questions.empty()) {
    return Fail(Error("settle returns what it merged, the questions to ask, or both"));
  }
  std::set<std::string_view> questionIDs;
  for (size_t i = 0; i < q.Questions.size(); ++i) {
    const AppDataSettleQuestion& question = q.Questions[i];
    if (!ValidSettleID(question.ID) || !questionIDs.insert(question.ID).second) {
      return Failf("settle question %d needs its own id (letters, digits, - or _)", i + 1);
    }
    if (!ValidText(question.Title, 120, true)) {
      return Failf("settle question %q needs a short title naming what changed, such as \"Post text\"", question.ID);
    }
    if (question.Choices.size() < 2 || question.Choices.size() > kMaxSettleChoices) {
      return Failf("settle question %q offers 2 to %d choices", question.ID, kMaxSettleChoices);
    }
    std::set<std::string_view> choiceIDs;
    for (const AppDataSettleChoice& choice : question.Choices) {
      if (!ValidSettleID(choice.ID) || !choiceIDs.insert(choice.ID).second) {
        return Failf("settle question %q gives each choice its own id", question.ID);
      }
      if (!ValidText(choice.Label, 120, true)) {
        return Failf("settle question %q needs a short label for choice %q", question.ID, choice.ID);
      }
      if (!ValidText(choice.Detail, kMaxChoiceDetailBytes, false)) {
        return Failf("settle question %q choice %q detail is at most %d bytes", question.ID, choice.ID,
                     kMaxChoiceDetailBytes);
      }
    }
    if (!question.Recommended.empty() && !choiceIDs.contains(question.Recommended)) {
      return Failf("settle question %q recommends %q, which isn't one of its choices", question.ID,
                   question.Recommended);
    }
  }
  return Ok();
}

Status ValidateAppDataSettleAnswers(const AppDataSettleQuestions& questions,
                                    const std::map<std::string, std::string>& answers) {
  if (answers.size() != questions.Questions.size()) return Fail(Error("answer every question once"));
  for (const AppDataSettleQuestion& question : questions.Questions) {
    auto it = answers.find(question.ID);
    if (it == answers.end()) return Failf("answer %q", question.Title);
    const bool known = std::any_of(question.Choices.begin(), question.Choices.end(),
                                   [&](const AppDataSettleChoice& c) { return c.ID == it->second; });
    if (!known) return Failf("%q isn't one of the choices for %q", it->second, question.Title);
  }
  return Ok();
}

Status ValidateAppDataSettleRecord(const AppDataSettleRecord& record) {
  if (!record.Value) return Fail(Error("settle, given answers, returns {value: the whole record}"));
  auto encoded = EncodeCanonical(*record.Value);
  if (!encoded || encoded->size() > kMaxAppDataSettleRecordBytes) {
    return Failf("settle's record is not JSON or is over %d bytes", kMaxAppDataSettleRecordBytes);
  }
  return Ok();
}

Status ValidateAppDataLocation(const AppDataLocation& location) {
  const Error invalid("invalid App data location");
  if (location.FormatVersion != 1 || !ValidEntityID(location.ID)) return Fail(invalid);
  if (location.Folders.empty() || location.Folders.size() > appdata_impl::kMaxGrants) return Fail(invalid);
  for (size_t i = 0; i < location.Folders.size(); ++i) {
    const AppDataGrant& g = location.Folders[i];
    if (!ValidAppDataFolder(g.Folder) || !ValidText(g.AllowedBy.DisplayName, 4096, true) || !ValidTime(g.AllowedAt, true)) {
      return Fail(invalid);
    }
    if (i > 0 && !(location.Folders[i - 1].Folder < g.Folder)) return Fail(invalid);
  }
  return Ok();
}

std::optional<AppDataGrant> AppDataLocation::Grant(std::string_view folder) const {
  for (const AppDataGrant& g : Folders) {
    if (g.Folder == folder) return g;
  }
  return std::nullopt;
}

AppDataLocation AppDataLocation::WithGrant(const AppDataGrant& grant) const {
  if (Grant(grant.Folder)) return *this;
  AppDataLocation out{FormatVersion, ID, Folders};
  out.Folders.push_back(grant);
  std::stable_sort(out.Folders.begin(), out.Folders.end(),
                   [](const AppDataGrant& a, const AppDataGrant& b) { return a.Folder < b.Folder; });
  return out;
}

std::string AppDataLocation::DefaultFolder(std::string_view preferred) const {
  if (Grant(preferred)) return std::string(preferred);
  const AppDataGrant* best = nullptr;
  for (const AppDataGrant& g : Folders) {
    if (!best || g.AllowedAt > best->AllowedAt || (g.AllowedAt == best->AllowedAt && g.Folder < best->Folder)) {
      best = &g;
    }
  }
  return best ? best->Folder : std::string();
}

std::optional<AppDataLocation> MergeAppDataLocations(const std::optional<AppDataLocation>& /*base*/,
                                                     const std::optional<AppDataLocation>& ours,
                                                     const std::optional<AppDataLocation>& theirs) {
  if (!ours) return theirs;
  if (!theirs) return ours;
  AppDataLocation out{ours->FormatVersion, ours->ID, ours->Folders};
  for (const AppDataGrant& g : theirs->Folders) {
    auto it = std::find_if(out.Folders.begin(), out.Folders.end(),
                           [&](const AppDataGrant& listed) { return listed.Folder == g.Folder; });
    if (it == out.Folders.end()) {
      out.Folders.push_back(g);
    } else if (g.AllowedAt < it->AllowedAt ||
               (g.AllowedAt == it->AllowedAt && g.AllowedBy.DisplayName < it->AllowedBy.DisplayName)) {
      *it = g;
    }
  }
  std::stable_sort(out.Folders.begin(), out.Folders.end(),
                   [](const AppDataGrant& a, const AppDataGrant& b) { return a.Folder < b.Folder; });
  return out;
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppDataResolveField)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppDataResolveTemplate)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppDataDeclaration)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppDataSettleChoice)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppDataSettleQuestion)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppDataSettleQuestions)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppDataSettleRecord)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ParticipantRef)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppDataGrant)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(AppDataLocation)

}  // namespace quillomar::portable
