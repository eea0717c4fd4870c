// Valid definitions of every domain, committed into a state fixture and placed as definition entries, for the tests
// of definition entries, derived indexes and definition changes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/appdefinition.h"
#include "core/PortableContractLib/model/content.h"
#include "core/PortableContractLib/model/documentparser.h"
#include "core/PortableContractLib/model/documentscope.h"
#include "core/PortableContractLib/model/items.h"
#include "core/PortableContractLib/model/model_testing.h"
#include "core/PortableContractLib/model/semanticmodel.h"
#include "core/PortableContractLib/store/entries.h"
#include "core/PortableContractLib/store/state_testing.h"
#include "core/VersionControlLib/objects/canonicaljson.h"

namespace quillomar::store::testing {

inline std::string SettingsPayload() { return R"({"formatVersion":1,"id":"settings"})"; }

// A base View over Datasource `datasource`; each of `lookups` becomes a merge source naming that View.
inline portable::SemanticModelDefinition ViewDefinition(std::string id, std::string name,
                                                        std::string datasource = "db-1",
                                                        std::vector<std::string> lookups = {}) {
  portable::SemanticModelDefinition m;
  m.FormatVersion = 1;
  m.ID = std::move(id);
  m.CapabilityID = datasource;
  m.Name = std::move(name);
  m.Category = "default";
  m.Kind = "base";
  m.Enabled = true;
  m.Source = {"main", "sales"};
  portable::SemanticFieldDefinition f;
  f.ID = "f1";
  f.Name = "amount";
  f.Source = "col_f1";
  f.Type = "text";
  m.Fields = {f};
  m.SourceContract.Tables = {{datasource, "main", "sales", {{"amount", "DECIMAL"}}}};
  if (!lookups.empty()) {
    m.Kind = "merge";
    m.Category = "additional";
    m.Source = {};
    m.Fields.clear();
    m.Merge = portable::SemanticMergeDefinition{"all", {}};
    for (std::string& view : lookups) m.Merge->Sources.push_back({datasource, std::move(view)});
  }
  return m;
}

inline portable::DocumentDataScope ScopeDefinition(std::string root, std::string parser = "parser-1") {
  portable::DocumentDataScope s;
  s.FormatVersion = 1;
  s.ID = *portable::DocumentDataScopeID(root);
  s.RootPath = std::move(root);
  s.ParserID = std::move(parser);
  s.AcknowledgedExceptions = std::vector<portable::ParserException>{};
  return s;
}

inline portable::AppDefinition AppDefinitionFor(std::string id, std::string sourceBundle = "") {
  portable::AppDefinition a;
  a.FormatVersion = 4;
  a.RuntimeVersion = 4;
  a.ID = std::move(id);
  a.Title = "Report";
  a.StateSchema = portable::testing::ContentSchemaMap(R"({"type":"object"})");
  a.Presentation = portable::AppPresentationDefinition{2, "count", std::nullopt, "chart", "blue"};
  a.Frontend = portable::AppFrontendDefinition{4, "src/index.html", "<div>hi</div>", "", ""};
  a.SourceBundleHash = std::move(sourceBundle);
  return a;
}

inline portable::ParserExtractionVersion ExtractionFor(std::string parser) {
  portable::ParserExtractionVersion v;
  v.FormatVersion = 1;
  v.RuntimeVersion = 1;
  v.ParserID = std::move(parser);
  v.Definition.Kind = "python";
  v.Definition.PythonCode = "def run(doc):\n\treturn {}\n";
  v.Definition.Prompt = "Read the invoice.";
  v.Definition.CapabilityPolicy = "read_only";
  v.Definition.TimeoutSeconds = 60;
  v.Definition.ResultSchema = portable::DocumentParserResultSchema();
  v.Definition.Policy = {"structured", "read_only", "none"};
  v.FactSchema = *json::Parse(
      R"({"type":"object","additionalProperties":false,"properties":{"total":{"type":"number"}}})");
  v.SchemaVersion = "v1";
  v.InputPolicy.Extensions = std::vector<std::string>{".pdf"};
  return v;
}

// A definition commit of any shape (the fixture's helper writes no object dependencies).
struct CommitSpec {
  CommitSpec(std::string domain, std::string id, std::string payload, std::string operation = "create",
             std::string parent = "")
      : domain(std::move(domain)),
        id(std::move(id)),
        payload(std::move(payload)),
        operation(std::move(operation)),
        parent(std::move(parent)) {}
  std::string domain, id, payload;
  std::string operation;
  std::string parent;
  std::vector<std::string> dependencies;
  std::string restoreSource;
  std::string target;  // set instead of a payload for restores
};

// Definitions committed into a fixture and placed as entries of its current root.
struct Definitions {
  StateFixture& f;

  std::string Blob(std::string_view bytes) { return f.PutObject(objects::ObjectTypeBlob, bytes); }

  std::string Commit(const CommitSpec& s) {
    commit::SharedCommit c;
    c.FormatVersion = commit::SharedCommitFormatVersion;
    c.Domain = s.domain;
    c.EntityID = s.id;
    c.Operation = s.operation;
    c.CreatedAt = "2024-01-02T03:04:05Z";
    if (!s.parent.empty()) c.Parents.push_back(s.parent);
    if (s.operation != "delete") c.TargetHash = s.target.empty() ? Blob(s.payload) : s.target;
    c.RestoreSource = s.restoreSource;
    c.ObjectDependencies = s.dependencies;
    auto text = objects::canonicalJSON(c);
    return text ? f.PutObject(objects::ObjectTypeCommit, *text) : std::string();
  }

  template <class T>
  std::string CommitOf(std::string domain, const T& value, std::string parent = "",
                       std::vector<std::string> dependencies = {}) {
    CommitSpec s{std::move(domain), value.ID, *portable::EncodeCanonical(value)};
    if (!parent.empty()) s.operation = "update";
    s.parent = std::move(parent);
    s.dependencies = std::move(dependencies);
    return Commit(s);
  }

  // A database item whose content uses SQL namespace `sqlNamespace`, and its commit.
  std::string Item(std::string id, std::string name, std::string sqlNamespace = "sales", std::string parent = "",
                   std::string archivedAt = "") {
    portable::CapabilityContent content = portable::testing::DatabaseContent();
    content.Database->SQLNamespace = std::move(sqlNamespace);
    portable::CapabilityDefinition d;
    d.FormatVersion = portable::kCapabilityFormatVersion;
    d.ID = std::move(id);
    d.Kind = "database";
    d.Name = std::move(name);
    d.CurrentContentRef = Blob(*portable::EncodeCanonical(content));
    d.ArchivedAt = std::move(archivedAt);
    d.OperationID = "op-" + d.CurrentContentRef.substr(0, 8) + "-" + std::to_string(++operations);
    d.RequestDigest = std::string(64, 'd');
    auto deps = portable::CapabilityContentDependencies(content, d);
    return CommitOf("capabilities", d, std::move(parent), deps ? *deps : std::vector<std::string>{});
  }

  // A document Parser with its extraction blob, and its commit.
  std::string Parser(std::string id, std::string title = "Invoices", std::string parent = "") {
    const std::string extraction = Blob(*portable::EncodeCanonical(ExtractionFor(id)));
    portable::DocumentParserResource r;
    r.FormatVersion = 1;
    r.ID = std::move(id);
    r.Title = std::move(title);
    r.CurrentExtractionVersion = extraction;
    return CommitOf("document-parsers", r, std::move(parent), {extraction});
  }

  // An approval of the database item revision `itemRevision` whose content is `contentRef`, and its commit.
  std::string Approval(std::string item, std::string itemRevision, std::string contentRef, std::string parent = "") {
    portable::CapabilityApproval a;
    a.FormatVersion = portable::kCapabilityFormatVersion;
    a.CapabilityID = item;
    a.ReviewedContentRef = std::move(contentRef);
    a.Permissions.Kind = "database";
    a.Permissions.Database.emplace();
    a.Permissions.Database->Tables.emplace();
    a.AuthorizationGeneration = 1;
    a.OperationID = "approval-" + std::to_string(++operations);
    a.RequestDigest = std::string(64, 'd');
    a.UpdatedAt = "2024-01-02T03:04:05Z";
    CommitSpec s{"capability-approvals", std::move(item), *portable::EncodeCanonical(a)};
    if (!parent.empty()) s.operation = "update";
    s.parent = std::move(parent);
    s.dependencies = {std::move(itemRevision)};
    return Commit(s);
  }

  // The data of an entry record.
  static std::string EntryData(std::string_view id, std::string_view revision, bool deleted = false) {
    DefinitionRevisionRecord r{std::string(id), std::string(revision), deleted};
    return *portable::EncodeCanonical(r);
  }
  // Places an entry as given; the entry record's object identity.
  std::string PutEntry(std::string_view domain, std::string_view id, std::string_view revision,
                       std::vector<std::string> objects, bool deleted = false) {
    std::sort(objects.begin(), objects.end());
    return f.Put(std::string(kDefinitionsCollectionPrefix) + std::string(domain), kDefinitionRevisionKind, id,
                 EntryData(id, revision, deleted), std::move(objects));
  }
  // Places the entry of a live revision with the objects it must list.
  std::string Place(std::string_view domain, std::string_view id, std::string_view revision) {
    CommittedDefinition committed;
    if (auto st = ResolveCommittedDefinition(f.Resolver(), revision, domain, id, committed); !st) {
      ADD_FAILURE() << "place " << id << ": " << st.error().Message();
      return {};
    }
    auto objects = definitionRecordObjects(domain, revision, f.Resolver(), committed);
    if (!objects) {
      ADD_FAILURE() << "place " << id << ": " << objects.error().Message();
      return {};
    }
    return PutEntry(domain, id, revision, objects->Objects);
  }
  // Removes an entry.
  bool Remove(std::string_view domain, std::string_view id) {
    return f.Set(std::string(kDefinitionsCollectionPrefix) + std::string(domain), id, "");
  }

  int operations = 0;
};

}  // namespace quillomar::store::testing
