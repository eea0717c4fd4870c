#include <re2/re2.h>

#include <unordered_map>

#include "core/PortableContractLib/jsonschema/compiled.h"
#include "core/json/pointer.h"

namespace quillomar::jsonschema {
namespace compile_impl {

constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";
constexpr std::string_view kDraft07 = "http://json-schema.org/draft-07/schema";
// Far beyond any schema the portable limits let through; a guard for documents handed in directly.
constexpr int kMaxSchemaDepth = 256;
// RE2 memory for one pattern: ordinary patterns need a few kilobytes; a pattern that needs more is refused rather
// than allowed to grow the process.
constexpr int64_t kPatternMemory = 2 << 20;

std::optional<Draft> DraftOf(std::string_view uri) {
  if (uri.ends_with('#')) uri.remove_suffix(1);
  if (uri == kDraft202012) return Draft::k202012;
  if (uri == kDraft07) return Draft::k07;
  return std::nullopt;
}

std::string_view WithoutFragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

bool HasScheme(std::string_view ref) {
  if (ref.empty() || !std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
  for (size_t i = 1; i < ref.size(); ++i) {
    const char c = ref[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with('/');
  size_t i = absolute ? 1 : 0;
  bool trailing = false;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    trailing = seg == "." || seg == "..";
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  if (trailing && !result.ends_with('/')) result += '/';
  return result;
}

// RFC 3986 reference resolution, enough for the identifiers and references of one schema document.
std::string ResolveURI(std::string_view base, std::string_view ref) {
  if (HasScheme(ref) || base.empty()) return std::string(ref);
  const std::string b(WithoutFragment(base));
  if (ref.empty()) return b;
  if (ref[0] == '#') return b + std::string(ref);
  const size_t colon = b.find(':');
  const std::string scheme = colon == std::string::npos ? "" : b.substr(0, colon + 1);
  std::string_view rest = std::string_view(b).substr(scheme.size());
  std::string_view authority;
  if (rest.starts_with("//")) {
    const size_t end = rest.find('/', 2);
    authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const std::string_view path = rest.substr(0, rest.find('?'));
  if (ref.starts_with("//")) return scheme + std::string(ref);
  const size_t cut = ref.find_first_of("?#");
  const std::string_view refPath = ref.substr(0, cut);
  const std::string_view suffix = cut == std::string_view::npos ? std::string_view() : ref.substr(cut);
  std::string newPath;
  if (refPath.empty()) {
    newPath = std::string(path);
  } else if (refPath[0] == '/') {
    newPath = RemoveDotSegments(refPath);
  } else {
    std::string merged = (!authority.empty() && path.empty()) ? "/" : std::string(path.substr(0, path.rfind('/') + 1));
    merged += refPath;
    newPath = RemoveDotSegments(merged);
  }
  return scheme + std::string(authority) + newPath + std::string(suffix);
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value a JSON Pointer names inside a value, or nullptr.
const json::Value* Walk(const json::Value& from, std::string_view pointer) {
  const json::Value* at = &from;
  size_t i = 1;
  while (i <= pointer.size() && !pointer.empty()) {
    size_t j = pointer.find('/', i);
    if (j == std::string_view::npos) j = pointer.size();
    std::string token;
    const std::string_view raw = pointer.substr(i, j - i);
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '~' && k + 1 < raw.size() && (raw[k + 1] == '0' || raw[k + 1] == '1')) {
        token += raw[k + 1] == '0' ? '~' : '/';
        ++k;
      } else {
        token += raw[k];
      }
    }
    if (at->IsObject()) {
      at = at->Find(token);
    } else if (at->IsArray()) {
      if (token.empty() || token.size() > 9 || token.find_first_not_of("0123456789") != std::string::npos ||
          (token.size() > 1 && token[0] == '0')) {
        return nullptr;
      }
      const size_t index = std::stoul(token);
      at = index < at->Items().size() ? &at->Items()[index] : nullptr;
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
    i = j + 1;
  }
  return at;
}

std::optional<uint64_t> Count(const json::Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  const auto d = ParseDecimal(v.Text());
  if (!d || d->negative || !d->IsInteger()) return std::nullopt;
  if (d->IsZero()) return 0;
  if (static_cast<int64_t>(d->digits.size()) + d->exponent > 19) return UINT64_MAX;
  unsigned __int128 n = 0;
  for (char c : d->digits) n = n * 10 + static_cast<unsigned>(c - '0');
  for (int64_t i = 0; i < d->exponent; ++i) n *= 10;
  return n > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(n);
}

std::optional<uint8_t> TypeBitOf(std::string_view name) {
  if (name == "null") return kTypeNull;
  if (name == "boolean") return kTypeBoolean;
  if (name == "object") return kTypeObject;
  if (name == "array") return kTypeArray;
  if (name == "number") return kTypeNumber;
  if (name == "string") return kTypeString;
  if (name == "integer") return kTypeInteger;
  return std::nullopt;
}

bool ValidAnchorName(std::string_view name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

class Compiler {
 public:
  explicit Compiler(const json::Value& doc) : doc_(doc), out_(std::make_shared<CompiledSchema>()) {}

  Result<SchemaHandle> Run() {
    if (doc_.IsObject()) {
      if (const json::Value* s = doc_.Find("$schema")) {
        if (!s->IsString() || !DraftOf(s->Text())) return Failf("unsupported $schema %q", s->Text());
        out_->draft = *DraftOf(s->Text());
      }
    }
    resources_.push_back({&doc_, ""});
    out_->dynamicAnchors.emplace_back();
    resourceByURI_[""] = 0;
    QUILLOMAR_TRY(CompileAt(doc_, "", 0, "", 0));
    for (size_t i = 0; i < pending_.size(); ++i) {
      const PendingRef r = pending_[i];  // resolving may compile more nodes and add references
      auto target = Target(r.uri);
      if (!target) return Fail(target.error());
      Node& node = out_->nodes[static_cast<size_t>(r.node)];
      if (!r.dynamic) {
        node.ref = *target;
      } else {
        node.dynamicRef = *target;
        const auto name = dynamicAnchorOf_.find(*target);
        const std::string_view fragment = std::string_view(r.uri).substr(WithoutFragment(r.uri).size());
        if (name != dynamicAnchorOf_.end() && fragment.size() > 1 && name->second == fragment.substr(1)) {
          node.dynamicName = name->second;
        }
      }
    }
    QUILLOMAR_TRY(CheckLoops());
    for (const Node& n : out_->nodes) {
      if (n.unevaluatedItems != kNone || n.unevaluatedProperties != kNone) out_->tracksAnnotations = true;
    }
    return SchemaHandle(std::move(out_));
  }

 private:
  struct PendingRef {
    int node;
    std::string uri;
    bool dynamic;
  };
  struct Resource {
    const json::Value* value;
    std::string base;
  };

  Result<int> CompileAt(const json::Value& v, const std::string& base, int resource, const std::string& location,
                        int depth) {
    if (auto it = compiled_.find(&v); it != compiled_.end()) return it->second;
    if (depth > kMaxSchemaDepth) return Failf("schema at %q nests too deeply", location);
    if (!v.IsObject() && !v.IsBool()) return Failf("schema at %q must be an object or a boolean", location);
    const int index = static_cast<int>(out_->nodes.size());
    out_->nodes.emplace_back();
    compiled_[&v] = index;
    Node n;
    n.resource = resource;
    n.location = location;
    if (v.IsBool()) {
      n.always = v.AsBool();
    } else {
      QUILLOMAR_TRY(Keywords(n, index, v, base, depth));
    }
    out_->nodes[static_cast<size_t>(index)] = std::move(n);
    return index;
  }

  Result<int> Child(Node& n, const json::Value& v, const std::string& base, std::string_view suffix, int depth) {
    return CompileAt(v, base, n.resource, n.location + "/" + std::string(suffix), depth + 1);
  }

  Result<std::vector<int>> ChildList(Node& n, const json::Value& v, const std::string& base, std::string_view key,
                                     int depth) {
    if (!v.IsArray() || v.Items().empty()) return Failf("%s at %q must be a non-empty list of schemas", key, n.location);
    std::vector<int> out;
    for (size_t i = 0; i < v.Items().size(); ++i) {
      auto c = Child(n, v.Items()[i], base, std::string(key) + "/" + std::to_string(i), depth);
      if (!c) return Fail(c.error());
      out.push_back(*c);
    }
    return out;
  }

  Result<std::vector<std::pair<std::string, int>>> ChildMap(Node& n, const json::Value& v, const std::string& base,
                                                            std::string_view key, int depth) {
    if (!v.IsObject()) return Failf("%s at %q must be an object of schemas", key, n.location);
    std::vector<std::pair<std::string, int>> out;
    for (const json::Member& m : v.Members()) {
      auto c = Child(n, m.value, base, std::string(key) + "/" + json::EscapePointerToken(m.key), depth);
      if (!c) return Fail(c.error());
      out.emplace_back(m.key, *c);
    }
    return out;
  }

  Result<Pattern> CompilePattern(const json::Value& v, const std::string& location) {
    if (!v.IsString()) return Failf("pattern at %q must be a string", location);
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kPatternMemory);
    auto re = std::make_shared<const RE2>(re2::StringPiece(v.Text().data(), v.Text().size()), options);
    if (!re->ok()) return Failf("pattern %q at %q is not a supported regular expression: %s", v.Text(), location, re->error());
    return Pattern{v.Text(), std::move(re)};
  }

  Status Identify(Node& n, int index, const json::Value& v, std::string& base) {
    const bool draft07 = out_->draft == Draft::k07;
    if (const json::Value* id = v.Find("$id")) {
      if (!id->IsString()) return Failf("$id at %q must be a string", n.location);
      const std::string resolved = ResolveURI(base, id->Text());
      const std::string doc(WithoutFragment(resolved));
      const std::string fragment = resolved.substr(doc.size());
      if (!draft07 && fragment.size() > 1) return Failf("$id %q at %q must not carry a fragment", id->Text(), n.location);
      if (!(draft07 && id->Text().starts_with('#')) && doc != std::string(WithoutFragment(base))) {
        if (resourceByURI_.contains(doc)) return Failf("$id %q is used twice", doc);
        n.resource = static_cast<int>(resources_.size());
        resourceByURI_[doc] = n.resource;
        resources_.push_back({&v, doc});
        out_->dynamicAnchors.emplace_back();
      }
      base = doc;
      if (draft07 && fragment.size() > 1) anchors_[doc + fragment] = index;
    }
    for (std::string_view key : {"$anchor", "$dynamicAnchor"}) {
      const json::Value* a = draft07 ? nullptr : v.Find(key);
      if (a == nullptr) continue;
      if (!a->IsString() || !ValidAnchorName(a->Text())) return Failf("%s at %q is not a valid anchor", key, n.location);
      anchors_[base + "#" + a->Text()] = index;
      if (key == "$dynamicAnchor") {
        out_->dynamicAnchors[static_cast<size_t>(n.resource)][a->Text()] = index;
        dynamicAnchorOf_[index] = a->Text();
      }
    }
    return Ok();
  }

  Status Keywords(Node& n, int index, const json::Value& v, std::string base, int depth) {
    const bool draft07 = out_->draft == Draft::k07;
    if (const json::Value* s = v.Find("$schema"); s && (!s->IsString() || !DraftOf(s->Text()))) {
      return Failf("unsupported $schema %q", s->Text());
    }
    const json::Value* ref = v.Find("$ref");
    if (ref != nullptr) {
      if (!ref->IsString()) return Failf("$ref at %q must be a string", n.location);
      // Draft-07 ignores every keyword beside "$ref", "$id" included.
      if (draft07) {
        pending_.push_back({index, ResolveURI(base, ref->Text()), false});
        return Ok();
      }
    }
    QUILLOMAR_TRY(Identify(n, index, v, base));
    if (ref != nullptr) pending_.push_back({index, ResolveURI(base, ref->Text()), false});
    if (const json::Value* d = draft07 ? nullptr : v.Find("$dynamicRef")) {
      if (!d->IsString()) return Failf("$dynamicRef at %q must be a string", n.location);
      pending_.push_back({index, ResolveURI(base, d->Text()), true});
    }
    for (const json::Member& m : v.Members()) {
      QUILLOMAR_TRY(Keyword(n, v, m.key, m.value, base, depth));
    }
    return Ok();
  }

  Status Number(std::optional<Decimal>& out, const json::Value& v, std::string_view key, const Node& n) {
    if (!v.IsNumber() || !(out = ParseDecimal(v.Text()))) return Failf("%s at %q must be a number", key, n.location);
    return Ok();
  }

  Status CountKeyword(std::optional<uint64_t>& out, const json::Value& v, std::string_view key, const Node& n) {
    if (!(out = Count(v))) return Failf("%s at %q must be a non-negative integer", key, n.location);
    return Ok();
  }

  Status Keyword(Node& n, const json::Value& self, std::string_view key, const json::Value& v, const std::string& base,
                 int depth) {
    const bool draft07 = out_->draft == Draft::k07;
    auto assign = [](int& slot, Result<int> r) -> Status {
      if (!r) return Fail(r.error());
      slot = *r;
      return Ok();
    };
    if (key == "type") {
      std::vector<const json::Value*> names;
      if (v.IsArray()) {
        for (const json::Value& e : v.Items()) names.push_back(&e);
      } else {
        names.push_back(&v);
      }
      for (const json::Value* name : names) {
        const auto bit = name->IsString() ? TypeBitOf(name->Text()) : std::nullopt;
        if (!bit) return Failf("type at %q names no JSON Schema type", n.location);
        n.types |= *bit;
      }
      if (names.empty()) return Failf("type at %q names no JSON Schema type", n.location);
    } else if (key == "enum") {
      if (!v.IsArray()) return Failf("enum at %q must be a list", n.location);
      n.enumValues = v.Items();
    } else if (key == "const") {
      n.constValue = v;
    } else if (key == "multipleOf") {
      QUILLOMAR_TRY(Number(n.multipleOf, v, key, n));
      if (n.multipleOf->IsZero() || n.multipleOf->negative) return Failf("multipleOf at %q must be above zero", n.location);
    } else if (key == "maximum") {
      QUILLOMAR_TRY(Number(n.maximum, v, key, n));
    } else if (key == "minimum") {
      QUILLOMAR_TRY(Number(n.minimum, v, key, n));
    } else if (key == "exclusiveMaximum") {
      QUILLOMAR_TRY(Number(n.exclusiveMaximum, v, key, n));
    } else if (key == "exclusiveMinimum") {
      QUILLOMAR_TRY(Number(n.exclusiveMinimum, v, key, n));
    } else if (key == "maxLength") {
      QUILLOMAR_TRY(CountKeyword(n.maxLength, v, key, n));
    } else if (key == "minLength") {
      QUILLOMAR_TRY(CountKeyword(n.minLength, v, key, n));
    } else if (key == "maxItems") {
      QUILLOMAR_TRY(CountKeyword(n.maxItems, v, key, n));
    } else if (key == "minItems") {
      QUILLOMAR_TRY(CountKeyword(n.minItems, v, key, n));
    } else if (key == "maxProperties") {
      QUILLOMAR_TRY(CountKeyword(n.maxProperties, v, key, n));
    } else if (key == "minProperties") {
      QUILLOMAR_TRY(CountKeyword(n.minProperties, v, key, n));
    } else if (key == "maxContains" && !draft07) {
      QUILLOMAR_TRY(CountKeyword(n.maxContains, v, key, n));
    } else if (key == "minContains" && !draft07) {
      QUILLOMAR_TRY(CountKeyword(n.minContains, v, key, n));
    } else if (key == "uniqueItems") {
      if (!v.IsBool()) return Failf("uniqueItems at %q must be true or false", n.location);
      n.uniqueItems = v.AsBool();
    } else if (key == "pattern") {
      auto p = CompilePattern(v, n.location);
      if (!p) return Fail(p.error());
      n.pattern = std::move(*p);
    } else if (key == "required") {
      if (!v.IsArray()) return Failf("required at %q must be a list of names", n.location);
      for (const json::Value& e : v.Items()) {
        if (!e.IsString()) return Failf("required at %q must be a list of names", n.location);
        n.required.push_back(e.Text());
      }
    } else if (key == "dependentRequired" || (key == "dependencies" && draft07)) {
      if (!v.IsObject()) return Failf("%s at %q must be an object", key, n.location);
      for (const json::Member& m : v.Members()) {
        if (m.value.IsArray()) {
          std::vector<std::string> names;
          for (const json::Value& e : m.value.Items()) {
            if (!e.IsString()) return Failf("%s at %q must list names", key, n.location);
            names.push_back(e.Text());
          }
          n.dependentRequired.emplace_back(m.key, std::move(names));
        } else if (key == "dependencies") {
          auto c = Child(n, m.value, base, "dependencies/" + json::EscapePointerToken(m.key), depth);
          if (!c) return Fail(c.error());
          n.dependentSchemas.emplace_back(m.key, *c);
        } else {
          return Failf("%s at %q must list names", key, n.location);
        }
      }
    } else if (key == "dependentSchemas" && !draft07) {
      auto m = ChildMap(n, v, base, key, depth);
      if (!m) return Fail(m.error());
      n.dependentSchemas = std::move(*m);
    } else if (key == "properties") {
      auto m = ChildMap(n, v, base, key, depth);
      if (!m) return Fail(m.error());
      n.properties = std::move(*m);
    } else if (key == "patternProperties") {
      auto m = ChildMap(n, v, base, key, depth);
      if (!m) return Fail(m.error());
      for (auto& [text, child] : *m) {
        auto p = CompilePattern(json::Value::String(text), n.location + "/patternProperties");
        if (!p) return Fail(p.error());
        n.patternProperties.emplace_back(std::move(*p), child);
      }
    } else if (key == "$defs" || key == "definitions") {
      auto m = ChildMap(n, v, base, key, depth);
      if (!m) return Fail(m.error());
    } else if (key == "additionalProperties") {
      return assign(n.additionalProperties, Child(n, v, base, key, depth));
    } else if (key == "propertyNames") {
      return assign(n.propertyNames, Child(n, v, base, key, depth));
    } else if (key == "prefixItems" && !draft07) {
      auto l = ChildList(n, v, base, key, depth);
      if (!l) return Fail(l.error());
      n.prefixItems = std::move(*l);
    } else if (key == "items") {
      if (draft07 && v.IsArray()) {
        std::vector<int> list;
        for (size_t i = 0; i < v.Items().size(); ++i) {
          auto c = Child(n, v.Items()[i], base, "items/" + std::to_string(i), depth);
          if (!c) return Fail(c.error());
          list.push_back(*c);
        }
        n.prefixItems = std::move(list);
        // additionalItems applies only beside the list form; it may come before or after "items".
        if (const json::Value* extra = self.Find("additionalItems")) {
          return assign(n.items, Child(n, *extra, base, "additionalItems", depth));
        }
      } else {
        return assign(n.items, Child(n, v, base, key, depth));
      }
    } else if (key == "contains") {
      return assign(n.contains, Child(n, v, base, key, depth));
    } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
      auto l = ChildList(n, v, base, key, depth);
      if (!l) return Fail(l.error());
      (key == "allOf" ? n.allOf : key == "anyOf" ? n.anyOf : n.oneOf) = std::move(*l);
    } else if (key == "not") {
      return assign(n.notSchema, Child(n, v, base, key, depth));
    } else if (key == "if") {
      return assign(n.ifSchema, Child(n, v, base, key, depth));
    } else if (key == "then") {
      return assign(n.thenSchema, Child(n, v, base, key, depth));
    } else if (key == "else") {
      return assign(n.elseSchema, Child(n, v, base, key, depth));
    } else if (key == "unevaluatedProperties" && !draft07) {
      return assign(n.unevaluatedProperties, Child(n, v, base, key, depth));
    } else if (key == "unevaluatedItems" && !draft07) {
      return assign(n.unevaluatedItems, Child(n, v, base, key, depth));
    }
    return Ok();
  }

  Result<int> Target(const std::string& uri) {
    const std::string doc(WithoutFragment(uri));
    const std::string fragment = PercentDecode(std::string_view(uri).substr(doc.size() + (doc.size() < uri.size())));
    const auto r = resourceByURI_.find(doc);
    if (r == resourceByURI_.end()) {
      return Fail(Errorf("reference %q names a document outside the schema", uri).WithCode(std::string(kUnresolvedCode)));
    }
    const Resource& resource = resources_[static_cast<size_t>(r->second)];
    if (fragment.empty() || fragment[0] == '/') {
      const json::Value* at = Walk(*resource.value, fragment);
      if (at == nullptr) {
        return Fail(Errorf("reference %q names nothing in the schema", uri).WithCode(std::string(kUnresolvedCode)));
      }
      return CompileAt(*at, resource.base, r->second, "#" + fragment, 0);
    }
    const auto a = anchors_.find(doc + "#" + fragment);
    if (a == anchors_.end()) {
      return Fail(Errorf("reference %q names no anchor of the schema", uri).WithCode(std::string(kUnresolvedCode)));
    }
    return a->second;
  }

  // A cycle of in-place applicators (through "$ref") would evaluate the same value for ever.
  Status CheckLoops() {
    const auto& nodes = out_->nodes;
    std::vector<std::vector<int>> edges(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      const Node& n = nodes[i];
      auto& e = edges[i];
      for (int c : {n.ref, n.dynamicRef, n.notSchema, n.ifSchema, n.thenSchema, n.elseSchema}) {
        if (c != kNone) e.push_back(c);
      }
      for (const auto* list : {&n.allOf, &n.anyOf, &n.oneOf}) e.insert(e.end(), list->begin(), list->end());
      for (const auto& d : n.dependentSchemas) e.push_back(d.second);
      if (!n.dynamicName.empty()) {
        for (const auto& anchors : out_->dynamicAnchors) {
          if (auto it = anchors.find(n.dynamicName); it != anchors.end()) e.push_back(it->second);
        }
      }
    }
    std::vector<uint8_t> state(nodes.size(), 0);  // 0 new, 1 on the path, 2 done
    std::vector<std::pair<int, size_t>> stack;
    for (size_t start = 0; start < nodes.size(); ++start) {
      if (state[start] != 0) continue;
      stack.emplace_back(static_cast<int>(start), 0);
      state[start] = 1;
      while (!stack.empty()) {
        auto& [node, next] = stack.back();
        const auto& out = edges[static_cast<size_t>(node)];
        if (next == out.size()) {
          state[static_cast<size_t>(node)] = 2;
          stack.pop_back();
          continue;
        }
        const int child = out[next++];
        if (state[static_cast<size_t>(child)] == 1) {
          return Failf("$ref loop at %q never moves into the value", nodes[static_cast<size_t>(child)].location);
        }
        if (state[static_cast<size_t>(child)] == 0) {
          state[static_cast<size_t>(child)] = 1;
          stack.emplace_back(child, 0);
        }
      }
    }
    return Ok();
  }

  const json::Value& doc_;
  std::shared_ptr<CompiledSchema> out_;
  std::unordered_map<const json::Value*, int> compiled_;
  std::vector<Resource> resources_;
  std::map<std::string, int, std::less<>> resourceByURI_;
  std::map<std::string, int, std::less<>> anchors_;
  std::unordered_map<int, std::string> dynamicAnchorOf_;
  std::vector<PendingRef> pending_;
};

}  // namespace compile_impl

Result<SchemaHandle> compileSchema(const json::Value& document) {
  return compile_impl::Compiler(document).Run();
}

}  // namespace quillomar::jsonschema
