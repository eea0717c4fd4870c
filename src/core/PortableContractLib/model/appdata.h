// App data: the `runtime.appData` declaration of an App (the suggested folder, how two devices' changes to one record
// are settled, which fields name and compare records), the form of data folders, collection names and record
// identities, the questions and answers of an App's settle function, and the per-App record of the folders people
// allowed its data to live in, with its lookups and its merge. Pure functions, safe on any thread; the location
// methods work on copies.
//
// Limits (bytes of UTF-8): data folder 512; collection name 64; record identity 128; resolve template fields 1-32,
// labels 120; merged sentences 20 of 300; questions 20, identities 1-64, titles and choice labels 120, 2-6 choices,
// choice detail 300; settle record 262,144 bytes of JSON; grants 1-64, the grantor's display name 4096.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/record.h"
#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::portable {

struct AppDataResolveField {
  std::string Key;
  std::string Label;
  std::string Format;  // "", "text", "longtext", "number", "datetime", "url" or "list"
};
constexpr auto FieldsOf(RecordTag<AppDataResolveField>) {
  return FieldTable{Field("key", &AppDataResolveField::Key), Field("label", &AppDataResolveField::Label),
                    FieldOmitEmpty("format", &AppDataResolveField::Format)};
}

struct AppDataResolveTemplate {
  std::string Title;
  std::vector<AppDataResolveField> Fields;
};
constexpr auto FieldsOf(RecordTag<AppDataResolveTemplate>) {
  return FieldTable{Field("title", &AppDataResolveTemplate::Title), Field("fields", &AppDataResolveTemplate::Fields)};
}

struct AppDataDeclaration {
  std::string Suggest;
  std::string Conflicts;  // "", "fork", "latest", "ask" or "merge"
  std::string Title;
  std::string Settle;
  std::optional<AppDataResolveTemplate> ResolveTemplate;

  // The template's title whenever a template is present (even an empty one), otherwise Title.
  std::string TitleField() const { return ResolveTemplate ? ResolveTemplate->Title : Title; }
};
constexpr auto FieldsOf(RecordTag<AppDataDeclaration>) {
  return FieldTable{Field("suggest", &AppDataDeclaration::Suggest),
                    FieldOmitEmpty("conflicts", &AppDataDeclaration::Conflicts),
                    FieldOmitEmpty("title", &AppDataDeclaration::Title),
                    FieldOmitEmpty("settle", &AppDataDeclaration::Settle),
                    FieldOmitEmpty("resolveTemplate", &AppDataDeclaration::ResolveTemplate)};
}

struct AppDataSettleChoice {
  std::string ID;
  std::string Label;
  std::string Detail;
};
constexpr auto FieldsOf(RecordTag<AppDataSettleChoice>) {
  return FieldTable{Field("id", &AppDataSettleChoice::ID), Field("label", &AppDataSettleChoice::Label),
                    FieldOmitEmpty("detail", &AppDataSettleChoice::Detail)};
}

struct AppDataSettleQuestion {
  std::string ID;
  std::string Title;
  std::vector<AppDataSettleChoice> Choices;
  std::string Recommended;
};
constexpr auto FieldsOf(RecordTag<AppDataSettleQuestion>) {
  return FieldTable{Field("id", &AppDataSettleQuestion::ID), Field("title", &AppDataSettleQuestion::Title),
                    Field("choices", &AppDataSettleQuestion::Choices),
                    FieldOmitEmpty("recommended", &AppDataSettleQuestion::Recommended)};
}

// What the settle function returns when it is first called.
struct AppDataSettleQuestions {
  std::vector<std::string> Merged;
  std::vector<AppDataSettleQuestion> Questions;
};
constexpr auto FieldsOf(RecordTag<AppDataSettleQuestions>) {
  return FieldTable{Field("merged", &AppDataSettleQuestions::Merged),
                    Field("questions", &AppDataSettleQuestions::Questions)};
}

// What the settle function returns when it is called with the person's answers: the whole merged record.
struct AppDataSettleRecord {
  std::optional<std::map<std::string, json::Value>> Value;
};
constexpr auto FieldsOf(RecordTag<AppDataSettleRecord>) {
  return FieldTable{Field("value", &AppDataSettleRecord::Value)};
}

struct ParticipantRef {
  std::string UserID;
  std::string DisplayName;
  std::string Email;
};
constexpr auto FieldsOf(RecordTag<ParticipantRef>) {
  return FieldTable{FieldOmitEmpty("userId", &ParticipantRef::UserID),
                    Field("displayName", &ParticipantRef::DisplayName),
                    FieldOmitEmpty("email", &ParticipantRef::Email)};
}

struct AppDataGrant {
  std::string Folder;
  ParticipantRef AllowedBy;
  std::string AllowedAt;
};
constexpr auto FieldsOf(RecordTag<AppDataGrant>) {
  return FieldTable{Field("folder", &AppDataGrant::Folder), Field("allowedBy", &AppDataGrant::AllowedBy),
                    Field("allowedAt", &AppDataGrant::AllowedAt)};
}

// The folders allowed for one App's data, sorted by folder bytes, each folder once.
struct AppDataLocation {
  int64_t FormatVersion = 0;
  std::string ID;
  std::vector<AppDataGrant> Folders;

  // The grant of exactly this folder (not normalised), or nothing.
  std::optional<AppDataGrant> Grant(std::string_view folder) const;
  // A copy with the grant added and the list sorted; an existing grant of the folder is kept and the new one dropped.
  AppDataLocation WithGrant(const AppDataGrant& grant) const;
  // The preferred folder when granted; otherwise the most recently allowed folder (greatest allowedAt text, the
  // smallest folder among equal times); empty without grants.
  std::string DefaultFolder(std::string_view preferred) const;
};
constexpr auto FieldsOf(RecordTag<AppDataLocation>) {
  return FieldTable{Field("formatVersion", &AppDataLocation::FormatVersion), Field("id", &AppDataLocation::ID),
                    Field("folders", &AppDataLocation::Folders)};
}

inline constexpr size_t kMaxAppDataFolderBytes = 512;
inline constexpr size_t kMaxAppDataSettleRecordBytes = 262144;

// "\" to "/", surrounding white space trimmed, then every "/" at either end removed.
std::string NormalizeAppDataFolder(std::string_view folder);
// At most 512 bytes, not ".", no trailing "/", a valid Delivery file path, and required valid text.
bool ValidAppDataFolder(std::string_view folder);
// At most 64 (collection) or 128 (record) bytes of the App data name pattern, not ending in "." and without "..".
bool ValidAppDataCollection(std::string_view name);
bool ValidAppDataRecordID(std::string_view id);

// An absent declaration is valid.
Status validateAppData(const std::optional<AppDataDeclaration>& declaration);
Status validateAppDataResolveTemplate(std::string_view title, const std::vector<AppDataResolveField>& fields);
Status ValidateAppDataSettleQuestions(const AppDataSettleQuestions& questions);
// Answers map question identity to choice identity; the merged sentences are not looked at.
Status ValidateAppDataSettleAnswers(const AppDataSettleQuestions& questions,
                                    const std::map<std::string, std::string>& answers);
Status ValidateAppDataSettleRecord(const AppDataSettleRecord& record);
// "invalid App data location" unless well formed (the grantor's userId and email are not checked).
Status ValidateAppDataLocation(const AppDataLocation& location);

// Ours and theirs united, the base not consulted: a folder allowed on either side stays allowed, and of two grants of
// one folder the earlier (then the one whose grantor's display name sorts first) survives. One side absent gives the
// other as it is.
std::optional<AppDataLocation> MergeAppDataLocations(const std::optional<AppDataLocation>& base,
                                                     const std::optional<AppDataLocation>& ours,
                                                     const std::optional<AppDataLocation>& theirs);

QUILLOMAR_PORTABLE_RECORD_EXTERN(AppDataResolveField)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppDataResolveTemplate)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppDataDeclaration)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppDataSettleChoice)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppDataSettleQuestion)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppDataSettleQuestions)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppDataSettleRecord)
QUILLOMAR_PORTABLE_RECORD_EXTERN(ParticipantRef)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppDataGrant)
QUILLOMAR_PORTABLE_RECORD_EXTERN(AppDataLocation)

}  // namespace quillomar::portable
