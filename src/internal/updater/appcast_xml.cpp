// The one file of the updater that includes expat: reading an appcast document.
#include <expat.h>

#include <optional>

#include "core/base/format.h"
#include "core/base/utf8.h"
#include "internal/updater/feed.h"

namespace quillomar::updater {

namespace appcast_xml {

// Element and attribute names arrive as "<namespace URI>\x01<local name>", or the local name alone.
constexpr char kSep = '\x01';
constexpr std::string_view kSparkleNS = "http://www.andymatuschak.org/xml-namespaces/sparkle";
constexpr size_t kMaxDepth = 256;

struct Name {
  std::string_view ns;
  std::string_view local;
};

Name Split(const XML_Char* raw) {
  std::string_view n(raw);
  const size_t sep = n.find(kSep);
  if (sep == std::string_view::npos) return {{}, n};
  return {n.substr(0, sep), n.substr(sep + 1)};
}

bool Plain(Name n, std::string_view local) { return n.ns.empty() && n.local == local; }
bool Sparkle(Name n, std::string_view local) { return n.ns == kSparkleNS && n.local == local; }

struct State {
  XML_Parser parser = nullptr;
  // Which element of interest each open element is (0: none); only direct children are read.
  std::vector<int> stack;
  std::vector<AppcastItem> items;
  std::string text;
  std::optional<Error> err;

  void Stop(Error e) {
    if (!err) err = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }
};

enum Kind : int {
  kOther = 0,
  kRoot,
  kChannel,
  kItem,
  kTitle,
  kPubDate,
  kBuild,
  kVersion,
  kMinimum,
  kNotes,
  kEnclosure,
  kChannelTitle,
};

// Strict integer: empty is 0, white space around ignored, anything else fails.
bool Int(State* s, std::string_view attr, std::string_view raw, int64_t& out) {
  const std::string_view t = TrimSpace(raw);
  if (t.empty()) {
    out = 0;
    return true;
  }
  bool neg = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  uint64_t v = 0;
  bool ok = i < t.size();
  const uint64_t limit = neg ? (uint64_t(1) << 63) : (uint64_t(1) << 63) - 1;
  for (; ok && i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') {
      ok = false;
      break;
    }
    const uint64_t d = uint64_t(t[i] - '0');
    if (v > (limit - d) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + d;
  }
  if (!ok) {
    s->Stop(Errorf("attribute %s: %q is not a decimal integer", attr, raw));
    return false;
  }
  out = neg ? int64_t(0 - v) : int64_t(v);
  return true;
}

void XMLCALL OnStart(void* userData, const XML_Char* name, const XML_Char** atts) {
  auto* s = static_cast<State*>(userData);
  if (s->stack.size() >= kMaxDepth) return s->Stop(Error("elements nested too deeply"));
  const Name n = Split(name);
  const int parent = s->stack.empty() ? -1 : s->stack.back();
  int kind = kOther;
  if (parent == -1) {
    kind = kRoot;
  } else if (parent == kRoot && Plain(n, "channel")) {
    kind = kChannel;
  } else if (parent == kChannel) {
    if (Plain(n, "item")) {
      kind = kItem;
      s->items.emplace_back();
    } else if (Plain(n, "title")) {
      kind = kChannelTitle;
    }
  } else if (parent == kItem) {
    AppcastItem& it = s->items.back();
    if (Plain(n, "title")) kind = kTitle;
    else if (Plain(n, "pubDate")) kind = kPubDate;
    else if (Sparkle(n, "version")) kind = kBuild;
    else if (Sparkle(n, "shortVersionString")) kind = kVersion;
    else if (Sparkle(n, "minimumSystemVersion")) kind = kMinimum;
    else if (Sparkle(n, "releaseNotesLink")) {
      kind = kNotes;
      for (size_t i = 0; atts[i] != nullptr; i += 2) {
        const Name a = Split(atts[i]);
        if (Sparkle(a, "edSignature")) it.Notes.Signature = atts[i + 1];
        else if (Sparkle(a, "length") && !Int(s, "sparkle:length", atts[i + 1], it.Notes.Length)) return;
      }
    } else if (Plain(n, "enclosure")) {
      kind = kEnclosure;
      for (size_t i = 0; atts[i] != nullptr; i += 2) {
        const Name a = Split(atts[i]);
        const char* v = atts[i + 1];
        if (Plain(a, "url")) it.Enclosure.URL = v;
        else if (Plain(a, "type")) it.Enclosure.Type = v;
        else if (Plain(a, "length")) {
          if (!Int(s, "length", v, it.Enclosure.Length)) return;
        } else if (Sparkle(a, "edSignature")) it.Enclosure.Signature = v;
        else if (Sparkle(a, "os")) it.Enclosure.OS = v;
        else if (Sparkle(a, "installerArguments")) it.Enclosure.InstallerArguments = v;
      }
    }
  }
  s->stack.push_back(kind);
  s->text.clear();
}

void XMLCALL OnEnd(void* userData, const XML_Char*) {
  auto* s = static_cast<State*>(userData);
  const int kind = s->stack.back();
  s->stack.pop_back();
  if (kind >= kTitle && kind <= kNotes && !s->items.empty()) {
    AppcastItem& it = s->items.back();
    switch (kind) {
      case kTitle: it.Title = s->text; break;
      case kPubDate: it.PubDate = s->text; break;
      case kBuild: it.Build = s->text; break;
      case kVersion: it.Version = s->text; break;
      case kMinimum: it.MinimumSystem = s->text; break;
      case kNotes: it.Notes.URL = s->text; break;
      default: break;
    }
  }
  s->text.clear();
}

void XMLCALL OnText(void* userData, const XML_Char* data, int len) {
  auto* s = static_cast<State*>(userData);
  const int kind = s->stack.empty() ? kOther : s->stack.back();
  if (kind >= kTitle && kind <= kNotes) s->text.append(data, size_t(len));
}

}  // namespace appcast_xml

Result<std::vector<AppcastItem>> ParseFeed(std::string_view document) {
  using namespace appcast_xml;
  if (TrimSpace(document).empty()) return std::vector<AppcastItem>{};
  State s;
  s.parser = XML_ParserCreateNS(nullptr, kSep);
  if (s.parser == nullptr) return Fail(Error("feed is not an appcast: out of memory"));
  XML_SetUserData(s.parser, &s);
  XML_SetElementHandler(s.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(s.parser, OnText);
  const XML_Status st = XML_Parse(s.parser, document.data(), int(document.size()), XML_TRUE);
  std::optional<Error> failure = s.err;
  if (!failure && st != XML_STATUS_OK) {
    failure = Errorf("XML syntax error on line %d: %s", int64_t(XML_GetCurrentLineNumber(s.parser)),
                     XML_ErrorString(XML_GetErrorCode(s.parser)));
  }
  XML_ParserFree(s.parser);
  if (failure) return Failf("feed is not an appcast: %w", *failure);
  return std::move(s.items);
}

}  // namespace quillomar::updater
