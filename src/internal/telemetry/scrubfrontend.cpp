// The front end's error events: reduced to a fixed shape before the front end may send them.
#include <vector>

#include "core/base/utf8.h"
#include "core/json/json.h"
#include "internal/telemetry/build.h"
#include "internal/telemetry/reporter.h"

namespace quillomar::telemetry {

namespace scrubfrontend_detail {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

enum class Leaf { kKeep, kText, kPath };

struct Node {
  enum class Type { kShape, kList, kLeaf } type = Type::kLeaf;
  Leaf leaf = Leaf::kKeep;
  std::vector<std::pair<std::string_view, const Node*>> fields;  // kShape
  const Node* element = nullptr;                                 // kList
};

std::string CutRunes(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    i += DecodeRune(s.substr(i)).size;
    ++count;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + std::string(kEllipsis);
}

std::optional<json::Value> Apply(const Node& node, const json::Value& v, const Redactions& r) {
  switch (node.type) {
    case Node::Type::kShape: {
      if (!v.IsObject()) return std::nullopt;
      json::Value out = json::Value::Object();
      for (const auto& [key, child] : node.fields) {
        const json::Value* m = v.Find(key);
        if (m == nullptr) continue;
        if (auto got = Apply(*child, *m, r)) out.Add(std::string(key), std::move(*got));
      }
      return out;
    }
    case Node::Type::kList: {
      if (!v.IsArray()) return std::nullopt;
      json::Value out = json::Value::Array();
      for (const json::Value& e : v.Items()) {
        if (auto got = Apply(*node.element, e, r)) out.Append(std::move(*got));
      }
      return out;
    }
    case Node::Type::kLeaf:
      switch (node.leaf) {
        case Leaf::kKeep:
          if (v.IsString()) return json::Value::String(CutRunes(v.Text(), 300));
          if (v.IsBool() || v.IsNumber()) return v;
          return std::nullopt;
        case Leaf::kText:
          if (v.IsString()) return json::Value::String(ScrubText(v.Text(), r));
          return std::nullopt;
        case Leaf::kPath:
          if (v.IsString()) return json::Value::String(ScrubPath(CutRunes(v.Text(), 600), r));
          return std::nullopt;
      }
  }
  return std::nullopt;
}

const Node& EventShape() {
  static const Node* root = [] {
    auto leaf = [](Leaf l) {
      auto* n = new Node();
      n->leaf = l;
      return n;
    };
    auto shape = [](std::vector<std::pair<std::string_view, const Node*>> f) {
      auto* n = new Node();
      n->type = Node::Type::kShape;
      n->fields = std::move(f);
      return n;
    };
    auto list = [](const Node* e) {
      auto* n = new Node();
      n->type = Node::Type::kList;
      n->element = e;
      return n;
    };
    const Node* keep = leaf(Leaf::kKeep);
    const Node* text = leaf(Leaf::kText);
    const Node* path = leaf(Leaf::kPath);
    const Node* nameVersion = shape({{"name", keep}, {"version", keep}});
    const Node* frame = shape({{"filename", path}, {"abs_path", path}, {"module", path}, {"function", text},
                               {"lineno", keep}, {"colno", keep}, {"in_app", keep}});
    const Node* exception =
        shape({{"type", text},
               {"value", text},
               {"mechanism", shape({{"type", keep}, {"handled", keep}, {"synthetic", keep}})},
               {"stacktrace", shape({{"frames", list(frame)}})}});
    return shape({
        {"event_id", keep}, {"timestamp", keep}, {"platform", keep}, {"level", keep}, {"logger", keep},
        {"release", keep}, {"environment", keep}, {"dist", keep}, {"transaction", text}, {"message", text},
        {"fingerprint", list(text)}, {"sdk", nameVersion},
        {"contexts", shape({{"os", nameVersion}, {"browser", nameVersion},
                            {"device", shape({{"family", keep}, {"arch", keep}})}})},
        {"exception", shape({{"values", list(exception)}})},
    });
  }();
  return *root;
}

}  // namespace scrubfrontend_detail

std::string Reporter::ScrubFrontendEvent(std::string_view eventJSON) {
  using namespace scrubfrontend_detail;
  if (!errors_ || !Enabled()) return {};
  auto parsed = json::Parse(eventJSON, json::ParseOptions{json::Limits{4 << 20, 200000, 1 << 20, 64}, true});
  if (!parsed) return {};
  json::Value in = parsed->IsNull() ? json::Value::Object() : std::move(*parsed);
  if (!in.IsObject()) return {};
  const Redactions r = redactions();
  json::Value out = *Apply(EventShape(), in, r);
  if (const json::Value* msg = in.Find("message"); msg != nullptr && msg->IsObject()) {
    const json::Value* formatted = msg->Find("formatted");
    const json::Value* inner = msg->Find("message");
    if (formatted != nullptr && formatted->IsString()) {
      out.Set("message", json::Value::String(ScrubText(formatted->Text(), r)));
    } else if (inner != nullptr && inner->IsString()) {
      out.Set("message", json::Value::String(ScrubText(inner->Text(), r)));
    }
  }
  json::Value tags = json::Value::Object();
  tags.Set("source", json::Value::String("frontend"));
  if (const json::Value* t = in.Find("tags"); t != nullptr && t->IsObject()) {
    for (const json::Member& m : t->Members()) {
      if (AllowedTagKey(m.key) && m.value.IsString()) tags.Set(m.key, json::Value::String(ScrubText(m.value.Text(), r)));
    }
  }
  for (const auto& [k, v] : identityTags()) tags.Set(k, json::Value::String(v));
  out.Set("tags", std::move(tags));
  json::Value user = json::Value::Object();
  user.Add("id", json::Value::String(UserID()));
  out.Set("user", std::move(user));
  out.Set("release", json::Value::String(ReleaseText()));
  out.Set("environment", json::Value::String(EnvironmentText()));
  auto text = json::Write(out, json::kCompact);
  return text ? *text : std::string();
}

}  // namespace quillomar::telemetry
