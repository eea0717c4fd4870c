#include "core/PortableContractLib/store/dependencies.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/PortableContractLib/store/entries.h"
#include "core/PortableContractLib/store/snapshot.h"

namespace quillomar::store {
namespace dependencies {

bool acceptedDomain(std::string_view domain) {
  if (domain == "files") return true;
  for (std::string_view d : kDefinitionDomains) {
    if (d == domain) return true;
  }
  return false;
}

// No View reaches itself through its lookups. Walked with an explicit stack, so a long chain costs no call depth.
Status checkViewCycles(const std::map<std::string, const portable::Summary*>& views) {
  enum class Mark { kOnPath, kFinished };
  std::map<std::string, Mark> marks;
  struct Frame {
    const portable::Summary* view;
    size_t next = 0;
  };
  for (const auto& start : views) {
    if (marks.contains(start.first)) continue;
    std::vector<Frame> path{{start.second, 0}};
    marks[start.first] = Mark::kOnPath;
    while (!path.empty()) {
      Frame& top = path.back();
      const auto& relations = top.view->SemanticRelations;
      if (top.next == relations.size()) {
        marks[top.view->Identity] = Mark::kFinished;
        path.pop_back();
        continue;
      }
      const std::string& model = relations[top.next++].ModelID;
      if (model.empty()) continue;
      if (model == top.view->Identity) return Failf("Semantic Model %s references itself", model);
      auto mark = marks.find(model);
      if (mark != marks.end()) {
        if (mark->second == Mark::kOnPath) return Failf("Semantic Model dependency cycle at %s", model);
        continue;
      }
      auto next = views.find(model);
      if (next == views.end()) continue;  // an unknown View was refused before the walk
      marks[model] = Mark::kOnPath;
      path.push_back({next->second, 0});
    }
  }
  return Ok();
}

}  // namespace dependencies

Status checkAppDependency(std::string_view appID, std::string_view dependencyID, std::string_view dependencyKind,
                          bool itemAvailable, bool parserAvailable, const portable::Summary* item) {
  if (dependencyKind == "parser") {
    if (!parserAvailable) return Failf("App %s references unavailable Parser %s", appID, dependencyID);
    return Ok();
  }
  if (!itemAvailable) return Failf("App %s references unavailable Data & skills item %s", appID, dependencyID);
  const std::string actual = item ? item->CapabilityKind : std::string();
  if (actual != dependencyKind) {
    return Failf("App %s needs %s %s, but that Data & skills item is a %s", appID, dependencyKind, dependencyID,
                 actual);
  }
  return Ok();
}

Status ValidateWorkspace(const std::vector<portable::Summary>& summaries) {
  std::set<std::pair<std::string, std::string>> seen;
  std::map<std::string, const portable::Summary*> items;
  std::set<std::string> databases;
  std::map<std::string, const portable::Summary*> views;
  std::set<std::string> parsers;
  std::vector<const portable::Summary*> scopes;
  for (const portable::Summary& s : summaries) {
    if (!dependencies::acceptedDomain(s.Domain) || !portable::ValidEntityID(s.Identity) ||
        !seen.emplace(s.Domain, s.Identity).second) {
      return Fail(Error("portable Doveza data contains an invalid or duplicate contract summary"));
    }
    if (s.Domain == "capabilities") {
      items[s.Identity] = &s;
      if (s.CapabilityKind == "database") databases.insert(s.Identity);
    } else if (s.Domain == "semantic-models") {
      views[s.Identity] = &s;
    } else if (s.Domain == "document-parsers") {
      parsers.insert(s.Identity);
    } else if (s.Domain == "document-data-scopes") {
      scopes.push_back(&s);
    }
  }
  for (const portable::Summary& s : summaries) {
    if (s.Domain == "capability-approvals" && !items.contains(s.CapabilityID)) {
      return Failf("Approval references unavailable Data & skills item %s", s.CapabilityID);
    }
  }
  for (const portable::Summary& s : summaries) {
    for (const std::string& id : s.CapabilityIDs) {
      if (!items.contains(id)) return Failf("App %s references unavailable Data & skills item %s", s.Identity, id);
    }
    for (const portable::SummaryDependency& dep : s.Dependencies) {
      auto item = items.find(dep.ID);
      QUILLOMAR_TRY(checkAppDependency(s.Identity, dep.ID, dep.Kind, item != items.end(), parsers.contains(dep.ID),
                                       item != items.end() ? item->second : nullptr));
    }
  }
  std::map<std::string, std::string> owners;  // root path -> Scope that owns it
  for (const portable::Summary* scope : scopes) {
    if (scope->PinnedDomain != "document-parsers" || !parsers.contains(scope->PinnedID)) {
      return Failf("document Scope %s references unavailable Parser %s", scope->Identity, scope->PinnedID);
    }
    auto owner = owners.emplace(scope->ScopeRootPath, scope->Identity);
    if (!owner.second) {
      return Failf("document Scopes %s and %s own the same directory %s", owner.first->second, scope->Identity,
                   scope->ScopeRootPath);
    }
  }
  for (const auto& entry : views) {
    const portable::Summary& view = *entry.second;
    if (!databases.contains(view.PrimaryCapabilityID)) {
      return Failf("Semantic Model %s references unavailable Datasource %s", view.Identity, view.PrimaryCapabilityID);
    }
    for (const portable::SemanticRelation& relation : view.SemanticRelations) {
      if (!databases.contains(relation.CapabilityID)) {
        return Failf("Semantic Model %s references unavailable Datasource %s", view.Identity, relation.CapabilityID);
      }
      if (relation.ModelID.empty()) continue;
      auto model = views.find(relation.ModelID);
      if (model == views.end() || model->second->PrimaryCapabilityID != relation.CapabilityID) {
        return Failf("Semantic Model %s references unavailable Model %s", view.Identity, relation.ModelID);
      }
    }
  }
  return dependencies::checkViewCycles(views);
}

Status FolderStateSnapshot::validateWorkspaceDependencies(const Context& ctx, std::string_view configurationBase,
                                                          std::string_view outcomeBase,
                                                          const ObjectResolver& resolver) {
  QUILLOMAR_TRY(VisitTopLevelChanges(ctx, configurationBase, Root(),
                                    [&](std::string_view collection, std::string_view, std::string_view) -> Status {
                                      if (collection != kDeliveryPresetsCollection &&
                                          collection != kAppTagsCollection &&
                                          collection != kAppDataLocationsCollection) {
                                        return Ok();
                                      }
                                      return validateFolderConfigurationChanges(ctx, configurationBase, collection);
                                    }));
  return VisitNewOutcomeGroups(ctx, outcomeBase,
                               [&](std::string_view, const OutcomeGroupSnapshot& group) -> Status {
                                 for (const portable::ItemContent& item : group.Items) {
                                   if (item.Origin.Kind != "app") continue;
                                   auto resolved = resolveItemApp(resolver, item.Origin.AppRevisionID, item.Origin.AppID);
                                   if (!resolved) return Failf("resolve Item App revision: %w", resolved.error());
                                 }
                                 return Ok();
                               });
}

Status FolderStateSnapshot::ValidateWorkspaceDependencies(const Context* ctx, std::string_view baseRoot,
                                                          const std::vector<portable::Summary>& further,
                                                          const ObjectResolver& resolver) {
  if (!ctx) return Fail(Error("snapshot dependency validation requires a context"));
  std::vector<portable::Summary> all = further;
  auto own = DataAndSkillsSummaries(*ctx, resolver);
  if (!own) return Fail(own.error());
  all.insert(all.end(), std::make_move_iterator(own->begin()), std::make_move_iterator(own->end()));
  QUILLOMAR_TRY(ValidateWorkspace(all));
  return validateWorkspaceDependencies(*ctx, "", baseRoot, resolver);
}

Status FolderStateSnapshot::ValidateWorkspaceDependencyChanges(const Context* ctx, std::string_view baseRoot,
                                                               const ObjectResolver& resolver) {
  if (!ctx) return Fail(Error("snapshot dependency validation requires a context"));
  std::map<std::string, LiveSummary> cache;  // domain NUL identity
  auto live = [&](std::string_view domain, std::string_view id) -> Result<const LiveSummary*> {
    std::string key = std::string(domain) + '\0' + std::string(id);
    auto it = cache.find(key);
    if (it == cache.end()) {
      auto read = definitionSummary(domain, id, resolver);
      if (!read) return Fail(read.error());
      it = cache.emplace(std::move(key), std::move(*read)).first;
    }
    return &it->second;
  };
  auto checkApp = [&](std::string_view appID, const portable::Summary& app) -> Status {
    for (const std::string& id : app.CapabilityIDs) {
      auto item = live("capabilities", id);
      if (!item) return Fail(item.error());
      if (!(*item)->Live) return Failf("App %s references unavailable Data & skills item %s", appID, id);
    }
    for (const portable::SummaryDependency& dep : app.Dependencies) {
      auto target = live(dep.Kind == "parser" ? "document-parsers" : "capabilities", dep.ID);
      if (!target) return Fail(target.error());
      const bool available = (*target)->Live;
      QUILLOMAR_TRY(checkAppDependency(appID, dep.ID, dep.Kind, available, available,
                                       available ? &(*target)->Value : nullptr));
    }
    return Ok();
  };

  bool parserLost = false;
  QUILLOMAR_TRY(VisitDefinitionChanges(*ctx, baseRoot, "document-parsers",
                                       [&](std::string_view id, bool removed) -> Status {
                                         if (parserLost) return Ok();
                                         if (removed) {
                                           parserLost = true;
                                           return Ok();
                                         }
                                         auto parser = live("document-parsers", id);
                                         if (!parser) return Fail(parser.error());
                                         if (!(*parser)->Live) parserLost = true;
                                         return Ok();
                                       }));
  if (parserLost) {
    QUILLOMAR_TRY(visitLiveSummaries(*ctx, "apps", resolver, [&](const portable::Summary& app) -> Status {
      return checkApp(app.Identity, app);
    }));
  }
  bool appRemoved = false;
  QUILLOMAR_TRY(VisitDefinitionChanges(*ctx, baseRoot, "apps", [&](std::string_view id, bool removed) -> Status {
    if (removed) {
      appRemoved = true;
      return Ok();
    }
    auto app = live("apps", id);
    if (!app) return Fail(app.error());
    if (!(*app)->Live) return Ok();
    return checkApp(id, (*app)->Value);
  }));
  return validateWorkspaceDependencies(*ctx, appRemoved ? std::string_view() : baseRoot, baseRoot, resolver);
}

}  // namespace quillomar::store
