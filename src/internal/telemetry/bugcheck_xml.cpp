// The one file of the telemetry library that includes expat: reading the event-log tool's XML.
#include <expat.h>

#include <cstring>

#include "core/base/utf8.h"
#include "internal/telemetry/bugcheck.h"

namespace quillomar::telemetry {

namespace bugcheck_xml_detail {

std::string_view LocalName(const XML_Char* name) {
  std::string_view n(name);
  const size_t bar = n.rfind('|');
  return bar == std::string_view::npos ? n : n.substr(bar + 1);
}

std::string Attr(const XML_Char** atts, std::string_view want) {
  for (size_t i = 0; atts[i] != nullptr; i += 2) {
    if (LocalName(atts[i]) == want) return atts[i + 1];
  }
  return {};
}

struct State {
  XML_Parser parser = nullptr;
  std::vector<std::string> path;  // local names of the open elements inside the current Event
  bool inEvent = false;
  bugcheckEvent cur;
  std::string timeText;
  std::string text;          // character data of the current leaf
  std::string dataName;      // Name of the current EventData/Data
  std::vector<bugcheckEvent> events;
  std::optional<Error> err;

  void Stop(Error e) {
    if (!err) err = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL OnStart(void* userData, const XML_Char* name, const XML_Char** atts) {
  auto* s = static_cast<State*>(userData);
  const std::string_view local = LocalName(name);
  if (!s->inEvent) {
    if (local == "Event") {
      s->inEvent = true;
      s->cur = bugcheckEvent{};
      s->timeText.clear();
      s->path.assign(1, "Event");
    }
    return;
  }
  s->path.emplace_back(local);
  s->text.clear();
  const size_t depth = s->path.size();
  if (depth == 3 && s->path[1] == "System") {
    if (local == "Provider") s->cur.Provider = Attr(atts, "Name");
    if (local == "TimeCreated") s->timeText = Attr(atts, "SystemTime");
  }
  if (depth == 3 && s->path[1] == "EventData" && local == "Data") s->dataName = Attr(atts, "Name");
}

void XMLCALL OnEnd(void* userData, const XML_Char* name) {
  auto* s = static_cast<State*>(userData);
  if (!s->inEvent) return;
  const size_t depth = s->path.size();
  const std::string_view local = LocalName(name);
  if (depth == 3 && s->path[1] == "System" && local == "EventID") {
    const std::string_view t = TrimSpace(s->text);
    int64_t v = 0;
    bool ok = !t.empty() && t.size() < 18;
    for (char c : t) {
      if (c < '0' || c > '9') ok = false;
      if (ok) v = v * 10 + (c - '0');
    }
    if (!ok) {
      s->Stop(Errorf("bugcheck event: invalid EventID %q", t));
      return;
    }
    s->cur.ID = v;
  }
  if (depth == 3 && s->path[1] == "EventData" && local == "Data") {
    s->cur.Data[s->dataName] = std::string(TrimSpace(s->text));
  }
  s->path.pop_back();
  s->text.clear();
  if (s->path.empty()) {
    s->inEvent = false;
    // An event whose time is not an RFC 3339 time is skipped.
    if (auto t = ParseRFC3339(s->timeText)) {
      s->cur.Time = *t;
      s->events.push_back(std::move(s->cur));
    }
  }
}

void XMLCALL OnText(void* userData, const XML_Char* data, int len) {
  auto* s = static_cast<State*>(userData);
  if (s->inEvent && len > 0) s->text.append(data, static_cast<size_t>(len));
}

}  // namespace bugcheck_xml_detail

ParsedBugcheckEvents parseBugcheckEvents(std::string_view xml) {
  using namespace bugcheck_xml_detail;
  State s;
  s.parser = XML_ParserCreateNS(nullptr, '|');
  if (s.parser == nullptr) return {{}, Error("bugcheck events: cannot start the XML reader")};
  XML_SetUserData(s.parser, &s);
  XML_SetElementHandler(s.parser, &OnStart, &OnEnd);
  XML_SetCharacterDataHandler(s.parser, &OnText);
  // The tool writes one Event element after another with no root: wrap them in one.
  static constexpr std::string_view kOpen = "<bugcheck-events>";
  static constexpr std::string_view kClose = "</bugcheck-events>";
  bool ok = XML_Parse(s.parser, kOpen.data(), static_cast<int>(kOpen.size()), XML_FALSE) == XML_STATUS_OK;
  size_t off = 0;
  while (ok && off < xml.size()) {
    const size_t n = std::min<size_t>(xml.size() - off, 1 << 20);
    ok = XML_Parse(s.parser, xml.data() + off, static_cast<int>(n), XML_FALSE) == XML_STATUS_OK;
    off += n;
  }
  if (ok) ok = XML_Parse(s.parser, kClose.data(), static_cast<int>(kClose.size()), XML_TRUE) == XML_STATUS_OK;
  if (!ok && !s.err) {
    s.err = Errorf("XML syntax error on line %d: %s", static_cast<int64_t>(XML_GetCurrentLineNumber(s.parser)),
                   XML_ErrorString(XML_GetErrorCode(s.parser)));
  }
  XML_ParserFree(s.parser);
  return {std::move(s.events), std::move(s.err)};
}

}  // namespace quillomar::telemetry
