// The shape of Responses API history items kept as raw JSON: normalisation of items and groups, item identities,
// request input items built from stored groups (with image references resolved), assistant text, call identities of
// input items, and the removal of tools an additional-tools item would declare a second time.
//
// A group is a JSON array of items; an item is a JSON object whose "type" names its kind. Whenever the codec writes
// an item out again, its top-level members come out in byte order of their keys, compact; nested values keep their
// member order; members the codec does not read are never changed. Every operation is a pure function of its
// arguments (identity generation aside) and may run on any number of threads.
//
// Identities are prefix "_" UUID, the prefix taken from the item's type (message -> msg, function_call -> fc, ...).
// A stored group gets time-ordered random ones (PrepareDurableInputGroup); a group sent again without them gets
// deterministic ones from SHA-256 of "responses-item:<group position>:<item position>:<item JSON>", so the same
// stored history yields the same identities on every request.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/RIREde/llm-client/openaiapi/openaiapi.h"
#include "core/base/result.h"

namespace quillomar::rawcodec {

// A normalised item or group and whether anything is kept ("nothing" is an empty text with kept false).
struct Normalized {
  std::string json;
  bool kept = false;
};

Result<Normalized> NormalizeInputItem(std::string_view item);
Result<Normalized> NormalizeInputGroup(std::string_view group);
// One group of the kept normalised items; an empty text when none is kept.
Result<std::string> MarshalRawInputItems(const std::vector<std::string>& items);
// The normalised group with durable identities (prefix "_" UUID v7) on items of known types without one.
Result<Normalized> PrepareDurableInputGroup(std::string_view group);
// Request mode over a whole history: deterministic identities for items without one, non-prefixed identities
// removed; groups that normalise to nothing are left out (positions still count them).
Result<std::vector<std::string>> PrepareRequestHistory(const std::vector<std::string>& groups);

// Turns an image reference (a path or URL) into the text to send in its place.
using ImageResolver = std::function<Result<std::string>(std::string_view ref)>;

struct PreparedInput {
  std::vector<openaiapi::ResponseInputItem> items;
  int resolvedImages = 0;
};
// The request input items of a stored group, each verbatim; resolver may be empty.
Result<PreparedInput> PrepareRawInputGroup(std::string_view group, const ImageResolver& resolver);

Result<std::string> ExtractAssistantTextFromRawInputItems(std::string_view group);
struct SingleAssistantText {
  std::string text;
  bool single = false;
};
Result<SingleAssistantText> SingleAssistantMessageText(std::string_view group);
Result<std::string> TextFromRawMessageContent(std::string_view content);

// Call identities of request input items. An item of another kind gives found false; a verbatim item that is not a
// JSON object gives its parse error.
struct CallID {
  std::string id;
  bool found = false;
};
Result<CallID> FunctionCallID(const openaiapi::ResponseInputItem& item);
Result<CallID> FunctionCallOutputID(const openaiapi::ResponseInputItem& item);
Result<CallID> CustomToolCallID(const openaiapi::ResponseInputItem& item);
Result<CallID> CustomToolCallOutputID(const openaiapi::ResponseInputItem& item);

// The verbatim JSON of an item (trimmed) and whether it is verbatim.
struct RawJSON {
  std::string json;
  bool verbatim = false;
};
RawJSON RawOverride(const openaiapi::ResponseInputItem& item);

Result<std::vector<openaiapi::ResponseInputItem>> DropRedeclaredAdditionalTools(
    const std::vector<openaiapi::ResponseInputItem>& items, const std::set<std::string>& declared,
    const std::optional<std::set<std::string>>& allowed);

// The identity prefix of an item type, or empty for types that get no identity.
std::string_view ItemIDPrefix(std::string_view type);
bool isPrefixedResponseItemID(std::string_view id);
// prefix "_" and the UUID made of the first 16 bytes of SHA-256 of the seed, without version or variant bits.
std::string deterministicResponseItemID(std::string_view prefix, size_t groupPos, size_t itemPos,
                                        std::string_view itemJSON);
// Writes an item object with its top-level members in byte order of their keys, compact.
std::string mustMarshalRaw(const json::Value& item);

}  // namespace quillomar::rawcodec
