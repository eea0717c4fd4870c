// Usage events: the fixed table of names and properties, and the rules of each property kind.
#include <cmath>

#include "internal/telemetry/build.h"
#include "internal/telemetry/reporter.h"

namespace quillomar::telemetry {

namespace usage_detail {

enum class Kind { kFlag, kCount, kIdentifier, kElementTag };

struct Prop {
  std::string_view name;
  Kind kind;
};

struct EventRule {
  std::string_view name;
  std::vector<Prop> props;
};

const std::vector<EventRule>& Table() {
  static const std::vector<EventRule>* t = new std::vector<EventRule>{
      {"app_started", {}},
      {"login", {}},
      {"folder_created", {{"cloned", Kind::kFlag}}},
      {"delivery_opened", {}},
      {"delivery_submitted", {}},
      {"app_run_finished", {{"success", Kind::kFlag}, {"duration_ms", Kind::kCount}}},
      {"ai_call_finished",
       {{"success", Kind::kFlag}, {"provider", Kind::kIdentifier}, {"model", Kind::kIdentifier},
        {"duration_ms", Kind::kCount}}},
      {"sync_finished", {{"success", Kind::kFlag}, {"duration_ms", Kind::kCount}}},
      {"app_click_replayed", {{"tag", Kind::kElementTag}}},
  };
  return *t;
}

constexpr int64_t kMaxCount = 2592000000;  // 30 days in milliseconds

bool IdentifierChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && std::string_view("._:@+-").find(c) != std::string_view::npos;
}

// ^[A-Za-z0-9][A-Za-z0-9._:@+-]{0,79}$
bool ValidIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 80) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!IdentifierChar(s[i], i == 0)) return false;
  }
  return true;
}

// The value as sent, or nothing when the kind does not accept it.
std::optional<json::Value> Accept(Kind kind, const PropertyValue& v) {
  switch (kind) {
    case Kind::kFlag:
      if (const bool* b = std::get_if<bool>(&v)) return json::Value::Bool(*b);
      return std::nullopt;
    case Kind::kCount:
      if (const int64_t* i = std::get_if<int64_t>(&v)) {
        if (*i < 0 || *i > kMaxCount) return std::nullopt;
        return json::Value::Int(*i);
      }
      if (const double* d = std::get_if<double>(&v)) {
        if (std::isnan(*d) || *d < 0 || *d > static_cast<double>(kMaxCount)) return std::nullopt;
        return json::Value::Int(static_cast<int64_t>(std::trunc(*d)));
      }
      return std::nullopt;
    case Kind::kIdentifier:
      if (const std::string* s = std::get_if<std::string>(&v); s != nullptr && ValidIdentifier(*s)) {
        return json::Value::String(*s);
      }
      return std::nullopt;
    case Kind::kElementTag:
      if (const std::string* s = std::get_if<std::string>(&v)) {
        static constexpr std::string_view kTags[] = {"a",  "button", "input", "label", "select", "textarea", "summary",
                                                     "li", "div",    "span",  "svg",   "img",    "td"};
        for (std::string_view t : kTags) {
          if (*s == t) return json::Value::String(*s);
        }
        return json::Value::String("other");
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace usage_detail

void Reporter::Track(std::string_view name, const Properties* properties) {
  using namespace usage_detail;
  if (!analytics_ || !Enabled()) return;
  const std::string team = TeamID();
  if (auto off = usageOff_.load(); off && off->count(team) > 0) return;
  const EventRule* rule = nullptr;
  for (const EventRule& e : Table()) {
    if (e.name == name) rule = &e;
  }
  if (rule == nullptr) return;
  json::Value props = json::Value::Object();
  if (properties != nullptr) {
    for (const auto& [key, value] : *properties) {
      for (const Prop& p : rule->props) {
        if (p.name != key) continue;
        if (auto sent = Accept(p.kind, value)) props.Add(key, std::move(*sent));
      }
    }
  }
  props.Add("device_id", json::Value::String(deviceID_));
  props.Add("app_version", json::Value::String(AppVersion()));
  props.Add("os", json::Value::String(std::string(kPlatform)));
  props.Add("environment", json::Value::String(EnvironmentText()));
  if (!team.empty()) props.Add("team_id", json::Value::String(team));
  const std::string user = UserID();
  if (!user.empty()) {
    props.Add("user_id", json::Value::String(user));
  } else {
    props.Add("$process_person_profile", json::Value::Bool(false));
  }
  AnalyticsMessage m;
  m.event = std::string(name);
  m.distinctID = user.empty() ? deviceID_ : user;
  m.properties = std::move(props);
  analytics_->Enqueue(std::move(m));
}

}  // namespace quillomar::telemetry
