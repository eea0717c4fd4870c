#include <map>
#include <set>

#include "core/PortableContractLib/model/factschema.h"
#include "core/PortableContractLib/store/derived.h"
#include "core/PortableContractLib/store/entries.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace dsrules {

Error unavailableParser(std::string_view scope, std::string_view parser) {
  return Errorf("document Scope %s references unavailable Parser %s", scope, parser);
}

// The committed extraction of a Parser's current revision in one state.
Result<portable::ParserExtractionVersion> committedExtraction(FolderStateSnapshot& state, std::string_view parserID,
                                                              const ObjectResolver& resolver) {
  auto entry = state.DefinitionRevision("document-parsers", parserID);
  if (!entry) return Fail(entry.error());
  CommittedDefinition committed;
  QUILLOMAR_TRY(
      ResolveCommittedDefinition(resolver, entry->Record.RevisionID, "document-parsers", parserID, committed));
  return parserExtraction(resolver, committed);
}

}  // namespace dsrules

Status FolderStateSnapshot::validateDataAndSkillsSince(const Context& ctx, std::string_view baseRoot,
                                                       const ObjectResolver& resolver) {
  const std::shared_ptr<FolderStateSnapshot> base =
      NewFolderStateSnapshotWithSummaries(tree_, std::string(baseRoot), summaries_);
  QUILLOMAR_TRY(validateDerivedIndexes(ctx, *base, resolver));

  std::vector<std::string> movedViews;
  std::vector<std::string> removedParsers;
  std::map<std::string, portable::Summary> views;  // ascending byte order of identity
  for (std::string_view domain : kDataAndSkillsDomains) {
    QUILLOMAR_TRY(VisitDefinitionChanges(ctx, baseRoot, domain, [&](std::string_view id, bool) -> Status {
      auto now = definitionSummary(domain, id, resolver);
      if (!now) return Fail(now.error());
      auto before = base->definitionSummary(domain, id, resolver);
      if (!before) return Fail(before.error());
      if (domain == "capabilities") {
        if (!now->Live) return Failf("Data & skills item %s cannot be removed; archive it", id);
      } else if (domain == "semantic-models") {
        if ((before->Live && !now->Live) || before->Value.PrimaryCapabilityID != now->Value.PrimaryCapabilityID) {
          movedViews.emplace_back(id);
        }
        if (now->Live) views.insert_or_assign(std::string(id), now->Value);
      } else if (domain == "document-parsers") {
        if (before->Live && !now->Live) removedParsers.emplace_back(id);
        if (before->Live && now->Live) QUILLOMAR_TRY(validateParserEvolution(*base, id, resolver));
      } else if (domain == "document-data-scopes") {
        if (!now->Live) return Ok();
        if (now->Value.PinnedDomain != "document-parsers") {
          return Fail(dsrules::unavailableParser(id, now->Value.PinnedID));
        }
        auto parser = definitionSummary("document-parsers", now->Value.PinnedID, resolver);
        if (!parser) return Fail(parser.error());
        if (!parser->Live) return Fail(dsrules::unavailableParser(id, now->Value.PinnedID));
      }
      return Ok();
    }));
  }

  // Views that look up a View that went away or moved did not change themselves; the referrer index finds them.
  for (const std::string& moved : movedViews) {
    QUILLOMAR_TRY(referrers(ctx, "semantic-models", moved, [&](std::string_view referrer) -> Status {
      if (views.contains(std::string(referrer))) return Ok();
      auto summary = definitionSummary("semantic-models", referrer, resolver);
      if (!summary) return Fail(summary.error());
      if (!summary->Live) return Fail(Error("Data & skills index differs from its entries"));
      views.emplace(std::string(referrer), std::move(summary->Value));
      return Ok();
    }));
  }
  for (const auto& view : views) {
    QUILLOMAR_TRY(validateViewReferences(resolver, view.second));
    QUILLOMAR_TRY(validateViewAcyclic(view.first, resolver));
  }
  for (const std::string& parser : removedParsers) {
    QUILLOMAR_TRY(referrers(ctx, "document-data-scopes", parser, [&parser](std::string_view scope) -> Status {
      return Fail(dsrules::unavailableParser(scope, parser));
    }));
  }
  return Ok();
}

Status FolderStateSnapshot::validateParserEvolution(FolderStateSnapshot& base, std::string_view parserID,
                                                    const ObjectResolver& resolver) {
  auto before = dsrules::committedExtraction(base, parserID, resolver);
  if (!before) return Fail(before.error());
  auto now = dsrules::committedExtraction(*this, parserID, resolver);
  if (!now) return Fail(now.error());
  auto evolved = portable::ValidateParserSchemaEvolution(before->FactSchema, now->FactSchema);
  if (!evolved) return Failf("document Parser %s: %w", parserID, evolved.error());
  return Ok();
}

Status FolderStateSnapshot::validateViewReferences(const ObjectResolver& resolver, const portable::Summary& view) {
  std::vector<std::string_view> datasources{view.PrimaryCapabilityID};
  for (const portable::SemanticRelation& relation : view.SemanticRelations) datasources.push_back(relation.CapabilityID);
  for (std::string_view datasource : datasources) {
    auto item = definitionSummary("capabilities", datasource, resolver);
    if (!item) return Fail(item.error());
    if (!item->Live || item->Value.CapabilityKind != "database") {
      return Failf("View %q references unavailable Datasource %s", view.Name, datasource);
    }
  }
  for (const portable::SemanticRelation& relation : view.SemanticRelations) {
    if (relation.ModelID.empty()) continue;
    if (relation.ModelID == view.Identity) return Failf("View %q looks itself up; remove that lookup", view.Name);
    auto looked = definitionSummary("semantic-models", relation.ModelID, resolver);
    if (!looked) return Fail(looked.error());
    if (!looked->Live) {
      return Failf("View %q uses View %s, which is deleted; restore View %s or remove the lookup in View %q", view.Name,
                   relation.ModelID, relation.ModelID, view.Name);
    }
    if (looked->Value.PrimaryCapabilityID != relation.CapabilityID) {
      return Failf(
          "View %q uses View %q, which moved to another Datasource; move View %q back or remove the lookup in View %q",
          view.Name, looked->Value.Name, looked->Value.Name, view.Name);
    }
  }
  return Ok();
}

Status FolderStateSnapshot::validateViewAcyclic(std::string_view viewID, const ObjectResolver& resolver) {
  struct frame {
    std::string id;
    std::vector<std::string> lookups;
    size_t next = 0;
  };
  std::set<std::string, std::less<>> finished;
  std::set<std::string, std::less<>> onPath;
  std::vector<frame> path;
  const auto enter = [&](std::string_view id) -> Status {
    if (finished.contains(id)) return Ok();
    if (onPath.contains(id)) return Failf("Semantic Model dependency cycle at %s", id);
    onPath.emplace(id);
    auto summary = definitionSummary("semantic-models", id, resolver);
    if (!summary) return Fail(summary.error());
    frame f{std::string(id), {}, 0};
    if (summary->Live) {
      for (portable::SemanticRelation& relation : summary->Value.SemanticRelations) {
        if (!relation.ModelID.empty()) f.lookups.push_back(std::move(relation.ModelID));
      }
    }
    path.push_back(std::move(f));
    return Ok();
  };
  QUILLOMAR_TRY(enter(viewID));
  while (!path.empty()) {
    frame& top = path.back();
    if (top.next < top.lookups.size()) {
      const std::string lookup = top.lookups[top.next++];  // a copy: entering may move the frames
      QUILLOMAR_TRY(enter(lookup));
      continue;
    }
    onPath.erase(top.id);
    finished.insert(std::move(top.id));
    path.pop_back();
  }
  return Ok();
}

}  // namespace quillomar::store
