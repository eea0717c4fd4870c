#include "core/PortableContractLib/model/contract.h"

#include <unordered_map>

#include "core/VersionControlLib/objects/canonicaljson.h"
#include "core/base/utf8.h"

namespace quillomar::portable {
namespace contract_impl {

// The failure of the token scan for one tokenizer error, in the messages callers see. The tokenizer checks each token
// in the order the scan needs (syntax, count, string length, depth), so only the wording changes here.
Error ScanFailure(const Error& err, size_t depth) {
  if (Is(err, json::ErrTokenLimit())) return Error("JSON token count exceeds portable limit");
  if (Is(err, json::ErrStringLimit())) return Error("JSON string exceeds portable limit");
  if (Is(err, json::ErrDepthLimit())) return Error("JSON nesting exceeds portable limit");
  if (Is(err, json::ErrUnexpectedEnd()) && depth != 0) return Error("JSON container is incomplete");
  return Errorf("invalid JSON: %w", err);
}

Status ScanTokens(std::string_view payload) {
  json::TokenizerOptions options;
  options.limits = json::kPortableLimits;
  options.limits.maxBytes = json::kNoLimit;  // the size boundary has its own message, checked before
  // A stream of values: a second value is refused later, by the duplicate-key walk, with its own message.
  options.multipleValues = true;
  json::Tokenizer tokens(payload, options);
  for (;;) {
    auto t = tokens.Next();
    if (!t) return Fail(ScanFailure(t.error(), tokens.Depth()));
    if (t->kind == json::TokenKind::kEnd) return Ok();
  }
}

// Keeps the last of repeated keys in every object of a free-form value, where the last one sits.
void KeepLastOfRepeatedKeys(json::Value& v) {
  if (v.IsArray()) {
    for (json::Value& item : v.Items()) KeepLastOfRepeatedKeys(item);
    return;
  }
  if (!v.IsObject()) return;
  auto& members = v.Members();
  for (json::Member& m : members) KeepLastOfRepeatedKeys(m.value);
  if (members.size() < 2) return;
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) last[members[i].key] = i;
  if (last.size() == members.size()) return;
  std::vector<json::Member> kept;
  kept.reserve(last.size());
  for (size_t i = 0; i < members.size(); ++i) {
    if (last[members[i].key] == i) kept.push_back(std::move(members[i]));
  }
  members = std::move(kept);
}

}  // namespace contract_impl

namespace record_detail {
Status checkCanonicalKeys(std::string_view text) { return objects::canonicaljson_detail::checkCanonical(text); }

bool sameFreeValue(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Value::Kind::kArray: {
      if (a.Items().size() != b.Items().size()) return false;
      for (size_t i = 0; i < a.Items().size(); ++i) {
        if (!sameFreeValue(a.Items()[i], b.Items()[i])) return false;
      }
      return true;
    }
    case json::Value::Kind::kObject: {
      if (a.Members().size() != b.Members().size()) return false;
      for (const json::Member& m : a.Members()) {
        const json::Value* other = b.Find(m.key);
        if (other == nullptr || !sameFreeValue(m.value, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}
}  // namespace record_detail

Status rejectDuplicateObjectKeys(std::string_view payload) {
  json::TokenizerOptions options;
  options.multipleValues = true;
  options.rejectDuplicateKeys = true;
  json::Tokenizer tokens(payload, options);
  // The first value, with one key set per open object.
  for (;;) {
    auto t = tokens.Next();
    if (!t) {
      if (const auto* info = As<json::ErrorInfo>(t.error()); info && Is(t.error(), json::ErrDuplicateKey())) {
        return Fail(Errorf("invalid JSON: %w", Errorf("JSON object key %q is duplicated", info->key)));
      }
      return Failf("invalid JSON: %w", t.error());
    }
    if (t->kind == json::TokenKind::kEnd) {
      return Failf("invalid JSON: %w", Error("unexpected end of JSON input"));
    }
    if (tokens.Depth() == 0) break;
  }
  auto next = tokens.Next();
  if (next && next->kind == json::TokenKind::kEnd) return Ok();
  return Fail(Error("portable payload has trailing JSON"));
}

Status scanJSONLimits(std::string_view payload) {
  if (!ValidUTF8(payload)) return Fail(Error("JSON must be valid UTF-8"));
  QUILLOMAR_TRY(contract_impl::ScanTokens(payload));
  return rejectDuplicateObjectKeys(payload);
}

Status validatePayloadLimits(std::string_view label, std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxPayloadBytes) {
    return Failf("portable %s payload exceeds its size boundary", label);
  }
  if (auto st = scanJSONLimits(payload); !st) return Failf("portable %s payload: %w", label, st.error());
  return Ok();
}

namespace contract_detail {

Error decodeFailure(const Error& cause) { return Errorf("decode portable payload: %w", cause); }

Result<json::Value> readStrictValue(std::string_view payload) {
  json::TokenizerOptions options;
  options.multipleValues = true;  // what follows the value is judged below, with its own message
  json::Tokenizer tokens(payload, options);
  auto value = json::ReadValue(tokens);
  if (!value) return Fail(decodeFailure(value.error()));
  auto next = tokens.Next();
  if (!next || next->kind != json::TokenKind::kEnd) return Fail(Error("portable payload has trailing JSON"));
  contract_impl::KeepLastOfRepeatedKeys(*value);
  return value;
}

}  // namespace contract_detail

bool ValidEntityID(std::string_view id) {
  if (id.empty()) return false;
  if (TrimSpace(id).size() != id.size()) return false;
  if (id.size() > kMaxEntityIDBytes) return false;
  if (id == "." || id == "..") return false;
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) return false;
  for (size_t i = 0; i < id.size();) {
    const auto [r, width] = DecodeRune(id.substr(i));
    // An invalid byte decodes as U+FFFD, which is no control character.
    if (IsControl(r)) return false;
    i += width;
  }
  return true;
}

Status ValidateIdentity(std::string_view identity, std::string_view ref) {
  if (ValidEntityID(identity) && ValidEntityID(ref) && identity == ref) return Ok();
  return Failf("portable identity does not match ref %s", ref);
}

bool ValidText(std::string_view text, size_t maxBytes, bool required) {
  if (required && TrimSpace(text).empty()) return false;
  if (text.size() > maxBytes) return false;
  for (size_t i = 0; i < text.size();) {
    const auto [r, width] = DecodeRune(text.substr(i));
    if (IsControl(r) && r != U'\n' && r != U'\t') return false;
    i += width;
  }
  return true;
}

bool ValidExternalAssistantName(std::string_view name) {
  return ValidText(name, 128, true) && TrimSpace(name).size() == name.size() &&
         name.find_first_of("\n\t") == std::string_view::npos;
}

bool ValidDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SummaryDependency)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(SemanticRelation)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(ParserException)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(Summary)

}  // namespace quillomar::portable
