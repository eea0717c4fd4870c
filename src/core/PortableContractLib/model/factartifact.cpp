#include "core/PortableContractLib/model/factartifact.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "core/PortableContractLib/jsonschema/schema.h"
#include "core/PortableContractLib/model/contract.h"
#include "core/PortableContractLib/model/sharedchecks.h"
#include "core/base/format.h"
#include "core/json/pointer.h"

namespace quillomar::portable {
namespace factartifact_impl {

void collectFactLeafPaths(const json::Value& v, std::vector<std::string>& tokens, std::vector<std::string>& out) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return;
    case json::Value::Kind::kObject: {
      std::vector<const json::Member*> members;
      for (const json::Member& m : v.Members()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      for (const json::Member* m : members) {
        tokens.push_back(m->key);
        collectFactLeafPaths(m->value, tokens, out);
        tokens.pop_back();
      }
      return;
    }
    case json::Value::Kind::kArray:
      for (size_t i = 0; i < v.Items().size(); ++i) {
        tokens.push_back(std::to_string(i));
        collectFactLeafPaths(v.Items()[i], tokens, out);
        tokens.pop_back();
      }
      return;
    default:
      if (!tokens.empty()) out.push_back(canonicalFactEvidencePath(tokens));
  }
}

// A list index: optional sign, decimal digits (leading zeros allowed); negative or out of range is no index.
bool ListIndex(std::string_view token, size_t length, size_t& index) {
  bool negative = false;
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  if (token.empty()) return false;
  size_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    if (n > length) continue;  // already beyond every index; keep checking the digits
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (negative && n != 0) return false;
  if (n >= length) return false;
  index = n;
  return true;
}

bool resolveFactEvidencePath(const json::Value& facts, const std::vector<std::string>& tokens) {
  const json::Value* current = &facts;
  for (const std::string& token : tokens) {
    if (current->IsObject()) {
      current = current->Find(token);
      if (current == nullptr) return false;
    } else if (current->IsArray()) {
      size_t index = 0;
      if (!ListIndex(token, current->Items().size(), index)) return false;
      current = &current->Items()[index];
    } else {
      return false;
    }
  }
  return !current->IsNull();
}

bool factPathCoveredByEvidence(std::string path, const std::set<std::string>& covered) {
  for (;;) {
    if (covered.count(path) != 0) return true;
    const size_t slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos) return false;
    path.resize(slash);
  }
}

std::string RootOf(const std::string& path) {
  const size_t slash = path.find('/', 1);
  return slash == std::string::npos ? path : path.substr(0, slash);
}

bool Finite01(double d) { return std::isfinite(d) && d >= 0 && d <= 1; }

}  // namespace factartifact_impl

std::string MissingFactEvidenceError::Message() const { return Format("fact %q has no source evidence", FactPath); }

std::string FactEvidenceValidationError::Message() const {
  if (Problems.empty() && Omitted == 0) return "invalid Fact evidence";
  std::string out;
  for (const FactEvidenceProblem& p : Problems) {
    if (!out.empty()) out += "; ";
    out += p.Message;
  }
  if (Omitted > 0) {
    if (!out.empty()) out += "; ";
    out += Format("%d additional Fact evidence problems omitted", Omitted);
  }
  return out;
}

std::string canonicalFactEvidencePath(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& token : tokens) {
    out.push_back('/');
    json::AppendPointerToken(out, token);
  }
  return out.empty() ? "/" : out;
}

Result<std::vector<std::string>> decodeFactEvidencePath(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return Failf("evidence factPath %q must be a JSON Pointer beginning with /", path);
  }
  std::vector<std::string> tokens;
  std::string_view rest = path.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view raw = rest.substr(0, slash);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token.push_back(raw[i]);
        continue;
      }
      if (i + 1 < raw.size() && raw[i + 1] == '0') {
        token.push_back('~');
      } else if (i + 1 < raw.size() && raw[i + 1] == '1') {
        token.push_back('/');
      } else {
        return Failf("evidence factPath %q contains an invalid JSON Pointer escape", path);
      }
      ++i;
    }
    if (tokens.empty() && raw.empty()) return Failf("evidence factPath %q does not identify a fact", path);
    tokens.push_back(std::move(token));
    if (slash == std::string_view::npos) return tokens;
    rest.remove_prefix(slash + 1);
  }
}

Status ValidateFactEvidence(const json::Value& facts, const std::vector<FactEvidence>& evidence) {
  using namespace factartifact_impl;
  auto detail = std::make_shared<FactEvidenceValidationError>();
  auto add = [&](FactEvidenceProblem problem) {
    if (detail->Problems.size() >= kMaxFactEvidenceProblems) {
      ++detail->Omitted;
    } else {
      detail->Problems.push_back(std::move(problem));
    }
  };
  auto failure = [&]() {
    const std::string message = detail->Message();
    return Fail(Error(message).WithDetail(detail));
  };
  std::vector<std::string> tokens;
  std::vector<std::string> leaves;
  collectFactLeafPaths(facts, tokens, leaves);
  if (!leaves.empty() && evidence.empty()) {
    add({"facts have no source evidence", std::nullopt});
    return failure();
  }
  std::set<std::string> covered;
  for (const FactEvidence& e : evidence) {
    auto decoded = decodeFactEvidencePath(e.FactPath);
    if (!decoded) {
      add({decoded.error().Message(), std::nullopt});
    } else if (!resolveFactEvidencePath(facts, *decoded)) {
      add({Format("evidence path %q does not resolve to a current fact", e.FactPath), std::nullopt});
    } else {
      covered.insert(canonicalFactEvidencePath(*decoded));
    }
  }
  std::sort(leaves.begin(), leaves.end());
  for (const std::string& leaf : leaves) {
    if (factPathCoveredByEvidence(leaf, covered)) continue;
    MissingFactEvidenceError missing{leaf, RootOf(leaf)};
    std::string message = missing.Message();
    add({std::move(message), std::move(missing)});
  }
  if (detail->Problems.empty() && detail->Omitted == 0) return Ok();
  return failure();
}

Status ValidateFactArtifact(const FactArtifact& a) {
  using namespace factartifact_impl;
  const bool knownStatus = a.Status == "valid" || a.Status == "failed" || a.Status == "ambiguous" ||
                           a.Status == "unsupported";
  if (a.FormatVersion != 1 || !ValidEntityID(a.ParserID) || !ValidDigest(a.ParserDefinitionHash) ||
      !ValidText(a.SchemaVersion, 128, true) || !ValidDigest(a.SourceContentHash) || !knownStatus) {
    return Fail(Error("invalid Fact Artifact identity"));
  }
  // Facts are a JSON object; anything else (null included) is no set of Facts.
  if (!a.Facts.IsObject() || a.Evidence.size() > kMaxFactEvidence || a.Warnings.size() > kMaxFactWarnings) {
    return Fail(Error("Fact Artifact exceeds limits"));
  }
  if (a.Status == "failed" && (a.Facts.size() != 0 || !a.Evidence.empty() || a.Warnings.empty())) {
    return Fail(Error("failed Fact Artifact must contain only failure warnings"));
  }
  if (auto st = ValidateJSONValue(a.Facts, 0); !st) return Failf("invalid Fact Artifact facts: %w", st.error());
  for (size_t i = 0; i < a.Evidence.size(); ++i) {
    const FactEvidence& e = a.Evidence[i];
    if (!ValidText(e.FactPath, 1024, true) || !e.FactPath.starts_with("/")) {
      return Failf("invalid Fact Artifact evidence[%d].factPath", i);
    }
    if (!ValidText(e.Page, 128, false)) return Failf("invalid Fact Artifact evidence[%d].page", i);
    if (!ValidText(e.Sheet, 1024, false)) return Failf("invalid Fact Artifact evidence[%d].sheet", i);
    if (!ValidText(e.Cell, 128, false)) return Failf("invalid Fact Artifact evidence[%d].cell", i);
    if (!ValidText(e.Quote, 1048576, false)) return Failf("invalid Fact Artifact evidence[%d].quote", i);
    if (!e.BoundingBox.empty() && e.BoundingBox.size() != 4) {
      return Failf("invalid Fact Artifact evidence[%d].boundingBox length", i);
    }
    for (double d : e.BoundingBox) {
      if (!Finite01(d)) return Failf("invalid Fact Artifact evidence[%d].boundingBox coordinate", i);
    }
    if (e.Page.empty() && e.Sheet.empty() && e.Cell.empty() && e.Quote.empty() && e.BoundingBox.empty()) {
      return Failf("Fact Artifact evidence[%d] has no source anchor", i);
    }
  }
  for (const std::string& w : a.Warnings) {
    if (!ValidText(w, 1048576, true)) return Fail(Error("invalid Fact Artifact warning"));
  }
  if (auto st = ValidateFactEvidence(a.Facts, a.Evidence); !st) {
    return Failf("invalid Fact Artifact evidence: %w", st.error());
  }
  return Ok();
}

Status ValidateReadyFact(const ParserExtractionVersion& parser, const FactArtifact& artifact) {
  QUILLOMAR_TRY(ValidateFactArtifact(artifact));
  if (artifact.Status != "valid" || artifact.ParserID != parser.ParserID ||
      artifact.SchemaVersion != parser.SchemaVersion) {
    return Fail(Error("Fact Artifact does not match its Parser"));
  }
  if (auto st = jsonschema::ValidateJSONSchemaInstance(parser.FactSchema, artifact.Facts); !st) {
    return Failf("Fact Artifact does not match its schema: %w", st.error());
  }
  return Ok();
}

QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(FactEvidence)
QUILLOMAR_PORTABLE_RECORD_INSTANTIATE(FactArtifact)

}  // namespace quillomar::portable
