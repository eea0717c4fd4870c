// Views: semantic models over a database Data & skills item (definition domain "semantic-models"). A View maps named
// fields to source columns, expressions or lookups into other Views, with joins and filters, or merges other Views;
// it also lists the source tables and columns it expects. Only what the record itself can show is checked here:
// whether the columns exist and how the View compiles to SQL belong to the semantic layer. Pure functions, safe on
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"

namespace quillomar::portable {

inline constexpr size_t kMaxSemanticCollection = 10000;

struct SemanticSourceRef {
  std::string Schema;
  std::string Table;
};
constexpr auto FieldsOf(RecordTag<SemanticSourceRef>) {
  return FieldTable{Field("schema", &SemanticSourceRef::Schema), Field("table", &SemanticSourceRef::Table)};
}

struct SemanticEnumValue {
  std::string Value;
  std::string Label;  // required, though left out of the JSON when empty
};
constexpr auto FieldsOf(RecordTag<SemanticEnumValue>) {
  return FieldTable{Field("value", &SemanticEnumValue::Value), FieldOmitEmpty("label", &SemanticEnumValue::Label)};
}

// Each empty or a known IANA zone name ("UTC" and "Local" included).
struct SemanticTimezoneConfig {
  std::string Source;
  std::string Target;
};
constexpr auto FieldsOf(RecordTag<SemanticTimezoneConfig>) {
  return FieldTable{FieldOmitEmpty("source", &SemanticTimezoneConfig::Source),
                    FieldOmitEmpty("target", &SemanticTimezoneConfig::Target)};
}

// The field takes the other View's value field where that View's remote field equals this View's local field.
struct SemanticLookupConfig {
  std::string CapabilityID;
  std::string ModelID;
  std::string LocalFieldID;
  std::string RemoteFieldID;
  std::string ValueFieldID;
};
constexpr auto FieldsOf(RecordTag<SemanticLookupConfig>) {
  return FieldTable{Field("capabilityId", &SemanticLookupConfig::CapabilityID),
                    Field("modelId", &SemanticLookupConfig::ModelID),
                    Field("localFieldId", &SemanticLookupConfig::LocalFieldID),
                    Field("remoteFieldId", &SemanticLookupConfig::RemoteFieldID),
                    Field("valueFieldId", &SemanticLookupConfig::ValueFieldID)};
}

struct SemanticFieldDefinition {
  std::string ID;
  std::string Name;
  std::string Source;
  std::string Type;
  std::vector<SemanticEnumValue> Enum;
  std::optional<SemanticTimezoneConfig> Timezone;
  std::string Expression;
  std::optional<SemanticLookupConfig> Lookup;
};
constexpr auto FieldsOf(RecordTag<SemanticFieldDefinition>) {
  return FieldTable{Field("id", &SemanticFieldDefinition::ID),
                    Field("name", &SemanticFieldDefinition::Name),
                    FieldOmitEmpty("source", &SemanticFieldDefinition::Source),
                    Field("type", &SemanticFieldDefinition::Type),
                    FieldOmitEmpty("enum", &SemanticFieldDefinition::Enum),
                    FieldOmitEmpty("timezone", &SemanticFieldDefinition::Timezone),
                    FieldOmitEmpty("expression", &SemanticFieldDefinition::Expression),
                    FieldOmitEmpty("lookup", &SemanticFieldDefinition::Lookup)};
}

struct SemanticJoinDefinition {
  std::string ID;
  std::string CapabilityID;
  std::string ModelID;  // empty for a physical join
  std::string Schema;
  std::string Table;
  std::string Type;  // "LEFT", "INNER", "RIGHT" or "FULL"
  std::string On;
};
constexpr auto FieldsOf(RecordTag<SemanticJoinDefinition>) {
  return FieldTable{Field("id", &SemanticJoinDefinition::ID),
                    Field("capabilityId", &SemanticJoinDefinition::CapabilityID),
                    FieldOmitEmpty("modelId", &SemanticJoinDefinition::ModelID),
                    FieldOmitEmpty("schema", &SemanticJoinDefinition::Schema),
                    FieldOmitEmpty("table", &SemanticJoinDefinition::Table),
                    Field("type", &SemanticJoinDefinition::Type),
                    Field("on", &SemanticJoinDefinition::On)};
}

struct SemanticFilterDefinition {
  std::string ID;
  std::string Expression;
};
constexpr auto FieldsOf(RecordTag<SemanticFilterDefinition>) {
  return FieldTable{Field("id", &SemanticFilterDefinition::ID),
                    Field("expression", &SemanticFilterDefinition::Expression)};
}

struct SemanticMergeSource {
  std::string CapabilityID;
  std::string ModelID;
};
constexpr auto FieldsOf(RecordTag<SemanticMergeSource>) {
  return FieldTable{Field("capabilityId", &SemanticMergeSource::CapabilityID),
                    Field("modelId", &SemanticMergeSource::ModelID)};
}

struct SemanticMergeDefinition {
  std::string Operation;  // "all" or "distinct"
  std::vector<SemanticMergeSource> Sources;
};
constexpr auto FieldsOf(RecordTag<SemanticMergeDefinition>) {
  return FieldTable{Field("operation", &SemanticMergeDefinition::Operation),
                    Field("sources", &SemanticMergeDefinition::Sources)};
}

struct SemanticSourceColumn {
  std::string Name;
  std::string ExpectedType;
};
constexpr auto FieldsOf(RecordTag<SemanticSourceColumn>) {
  return FieldTable{Field("name", &SemanticSourceColumn::Name),
                    Field("expectedType", &SemanticSourceColumn::ExpectedType)};
}

struct SemanticSourceTableContract {
  std::string CapabilityID;
  std::string Schema;
  std::string Table;
  std::vector<SemanticSourceColumn> Columns;
};
constexpr auto FieldsOf(RecordTag<SemanticSourceTableContract>) {
  return FieldTable{Field("capabilityId", &SemanticSourceTableContract::CapabilityID),
                    Field("schema", &SemanticSourceTableContract::Schema),
                    Field("table", &SemanticSourceTableContract::Table),
                    Field("columns", &SemanticSourceTableContract::Columns)};
}

struct SemanticSourceContract {
  std::vector<SemanticSourceTableContract> Tables;
};
constexpr auto FieldsOf(RecordTag<SemanticSourceContract>) {
  return FieldTable{Field("tables", &SemanticSourceContract::Tables)};
}

struct SemanticModelDefinition {
  int64_t FormatVersion = 0;
  std::string ID;
  std::string CapabilityID;
  std::string Name;
  std::string Description;
  std::string Category;  // "default" or "additional"
  std::string Kind;      // "base" or "merge"
  bool Enabled = false;
  SemanticSourceRef Source;
  std::vector<std::string> PrimaryKey;
  std::vector<SemanticFieldDefinition> Fields;
  std::vector<SemanticJoinDefinition> Joins;
  std::vector<SemanticFilterDefinition> Filters;
  std::optional<SemanticMergeDefinition> Merge;
  SemanticSourceContract SourceContract;
};
constexpr auto FieldsOf(RecordTag<SemanticModelDefinition>) {
  return FieldTable{Field("formatVersion", &SemanticModelDefinition::FormatVersion),
                    Field("id", &SemanticModelDefinition::ID),
                    Field("capabilityId", &SemanticModelDefinition::CapabilityID),
                    Field("name", &SemanticModelDefinition::Name),
                    FieldOmitEmpty("description", &SemanticModelDefinition::Description),
                    Field("category", &SemanticModelDefinition::Category),
                    Field("kind", &SemanticModelDefinition::Kind),
                    Field("enabled", &SemanticModelDefinition::Enabled),
                    Field("source", &SemanticModelDefinition::Source),
                    FieldOmitEmpty("primaryKey", &SemanticModelDefinition::PrimaryKey),
                    Field("fields", &SemanticModelDefinition::Fields),
                    FieldOmitEmpty("joins", &SemanticModelDefinition::Joins),
                    FieldOmitEmpty("filters", &SemanticModelDefinition::Filters),
                    FieldOmitEmpty("merge", &SemanticModelDefinition::Merge),
                    Field("sourceContract", &SemanticModelDefinition::SourceContract)};
}

// The validator of the domain "semantic-models": strict decoding, the identity against the ref, then the structural
// rules, the first broken one deciding ("portable Semantic Model identity is invalid", "... kind is invalid",
// "... exceeds collection limits", "portable merge Semantic Model contract is invalid", "portable Semantic Model
// merge operation is invalid", "portable base Semantic Model source is invalid", and the field, mapping, lookup, enum,
// timezone, primary key, join, source contract, filter and merge source failures). The summary lists the View's
// relations: one per lookup, join, source contract table and merge source, in that order, duplicates kept.
Result<Summary> validateSemanticModel(std::string_view payload, std::string_view refIdentity);

QUILLOMAR_PORTABLE_RECORD_EXTERN(SemanticSourceRef)
QUILLOMAR_PORTABLE_RECORD_EXTERN(SemanticEnumValue)
QUILLOMAR_PORTABLE_RECORD_EXTERN(SemanticTimezoneConfig)
QUILLOMAR_PORTABLE_RECORD_EXTERN(SemanticLookupConfig)
QUILLOMAR_PORTABLE_RECORD_EXTERN(SemanticFieldDefinition)
QUILLOMAR_PORTABLE_RECORD_EXTERN(SemanticJoinDefinition)
QUILLOMAR_PORTABLE_RECORD_EXTERN(SemanticFilterDefinition)
QUILLOMAR_PORTABLE_RECORD_EXTERN(SemanticMergeSource)
QUILLOMAR_PORTABLE_RECORD_EXTERN(SemanticMergeDefinition)
QUILLOMAR_PORTABLE_RECORD_EXTERN(SemanticSourceColumn)
QUILLOMAR_PORTABLE_RECORD_EXTERN(SemanticSourceTableContract)
QUILLOMAR_PORTABLE_RECORD_EXTERN(SemanticSourceContract)
QUILLOMAR_PORTABLE_RECORD_EXTERN(SemanticModelDefinition)

}  // namespace quillomar::portable
