#include "core/PortableContractLib/store/summaries.h"

#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/PortableContractLib/store/entries.h"
#include "core/PortableContractLib/store/snapshot.h"
#include "core/base/format.h"

namespace quillomar::store {
namespace summaries {

// A text shown literally inside a clash format.
std::string literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out.push_back('\0');
    first = false;
    out.append(part);
  }
  return out;
}

}  // namespace summaries

Error uniqueName::Clash(std::string_view first, std::string_view second) const {
  return Errorf(clash, first, second);
}

std::vector<uniqueName> definitionNameKeys(const portable::Summary& summary) {
  std::vector<uniqueName> keys;
  const std::string_view domain = summary.Domain;
  if (domain == "capabilities") {
    keys.push_back({summaries::joined({"name", summary.CapabilityKind, portable::NormalizedName(summary.Name)}),
                    "Data & skills items %s and %s have the same name; rename one", true});
    if (!summary.SQLNamespace.empty()) {
      const std::string space = portable::NormalizedName(summary.SQLNamespace);
      keys.push_back({summaries::joined({"namespace", space}),
                      "Data & skills items %s and %s use SQL namespace " + summaries::literal(space) + "; change one",
                      false});
    }
  } else if (domain == "semantic-models") {
    keys.push_back({summaries::joined({summary.PrimaryCapabilityID, portable::NormalizedName(summary.Name)}),
                    "Views %s and %s have the same name on one Datasource; rename one", true});
  } else if (domain == "document-parsers") {
    keys.push_back({portable::NormalizedName(summary.Name), "document Parsers %s and %s have the same name; rename one",
                    true});
  } else if (domain == "document-data-scopes") {
    keys.push_back({summary.ScopeRootPath,
                    "document Scopes %s and %s own the same directory " + summaries::literal(summary.ScopeRootPath),
                    false});
  }
  return keys;
}

Result<LiveSummary> FolderStateSnapshot::entrySummary(std::string_view domain, std::string_view id,
                                                     std::string_view entryObjectID, const ObjectResolver& resolver) {
  const int number = definitionDomainNumber(domain);
  if (summaries_) {
    auto cached = summaries_->Summary(domain, id, entryObjectID, number);
    if (!cached) return Fail(cached.error());
    if (cached->Found) return LiveSummary{std::move(cached->Value), true};
  }
  auto entry = DefinitionRevision(domain, id);
  if (!entry) return Fail(entry.error());
  if (!entry->Found || entry->Record.Deleted) return LiveSummary{};
  if (entry->ObjectID != entryObjectID) return Fail(Error("definition entry differs from its snapshot"));

  // The cache's owner learns from this list which objects the summary depends on, so it holds every request as
  // made, repeats included.
  std::vector<std::string> objects{std::string(entryObjectID)};
  const ObjectResolver recording = [&objects, &resolver](std::string_view object) -> Result<ResolvedObject> {
    objects.emplace_back(object);
    return resolver(object);
  };
  auto resolved = ResolveDefinition(domain, id, resolver ? recording : ObjectResolver());
  if (!resolved) return Fail(resolved.error());
  if (!resolved->Found) return LiveSummary{};
  if (summaries_) summaries_->Store(domain, id, entryObjectID, number, resolved->Summary, objects);
  return LiveSummary{std::move(resolved->Summary), true};
}

Result<LiveSummary> FolderStateSnapshot::definitionSummary(std::string_view domain, std::string_view id,
                                                          const ObjectResolver& resolver) {
  auto collection = definitionCollection(domain);
  if (!collection) return Fail(collection.error());
  auto entry = collections_.Get(*collection, id);
  if (!entry) return Fail(entry.error());
  if (!entry->Found) return LiveSummary{};
  return entrySummary(domain, id, entry->ObjectID, resolver);
}

Status FolderStateSnapshot::visitLiveSummaries(const Context& ctx, std::string_view domain,
                                               const ObjectResolver& resolver, const SummaryVisitor& visitor) {
  std::string cursor;
  do {
    if (auto err = ctx.Err()) return Fail(*err);
    auto page = DefinitionEntries(domain, cursor, 128);
    if (!page) return Fail(page.error());
    for (const stateindex::IndexEntry& entry : page->Entries) {
      auto summary = entrySummary(domain, entry.Key, entry.ObjectID, resolver);
      if (!summary) return Fail(summary.error());
      if (summary->Live) QUILLOMAR_TRY(visitor(summary->Value));
    }
    cursor = std::move(page->NextCursor);
  } while (!cursor.empty());
  return Ok();
}

Result<std::vector<uniqueName>> FolderStateSnapshot::uniqueNames(std::string_view domain, std::string_view id,
                                                                 const ObjectResolver& resolver) {
  auto summary = definitionSummary(domain, id, resolver);
  if (!summary) return Fail(summary.error());
  if (!summary->Live) return std::vector<uniqueName>{};
  return definitionNameKeys(summary->Value);
}

Result<std::vector<portable::Summary>> FolderStateSnapshot::DataAndSkillsSummaries(const Context& ctx,
                                                                                  const ObjectResolver& resolver) {
  std::vector<portable::Summary> out;
  for (std::string_view domain : kDataAndSkillsDomains) {
    QUILLOMAR_TRY(visitLiveSummaries(ctx, domain, resolver, [&out](const portable::Summary& summary) -> Status {
      out.push_back(summary);
      return Ok();
    }));
  }
  return out;
}

}  // namespace quillomar::store
