// libFuzzer target for the small text decoders of outside input: RFC 3339 times, base64, UUIDs, UTF-8, Unicode
// normalization and graphemes, chat image references and data URLs, and the redaction of server texts. Any input
// must be read or refused without a crash, and what reads must write back to what reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/UtilsLib/http-client/httpclient.h"
#include "core/UtilsLib/utils/imagedata.h"
#include "core/base/base64.h"
#include "core/base/timefmt.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"

namespace textcodec_fuzz {

using namespace quillomar;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsSingleElement(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

void Run(std::string_view in) {
  if (auto t = ParseRFC3339(in)) {
    auto again = ParseRFC3339(FormatRFC3339Nano(*t));
    Check(again.has_value() && *again == *t && again->OffsetSeconds() == t->OffsetSeconds());
    Check(ParseRFC3339(FormatDBTime(*t)).has_value() || t->IsZero());
  }
  for (bool padding : {true, false}) {
    const Base64Options o{Base64Alphabet::kStd, padding};
    if (auto bytes = Base64Decode(in, o)) Check(*Base64Decode(Base64Encode(*bytes, o), o) == *bytes);
  }
  if (auto u = ParseUuid(in)) Check(ParseUuid(u->String()).value() == *u);

  const bool valid = ValidUTF8(in);
  Check(valid == (ToValidUTF8(in) == in));
  Check(ValidUTF8(ToValidUTF8(in)));
  Check(RuneCount(in) <= in.size());

  if (in.size() <= 4096) {
    const std::string nfc = unicode::NFC(in);
    Check(unicode::NFC(nfc) == nfc);
    Check(unicode::IsNFC(nfc));
    Check(unicode::FoldCase(unicode::FoldCase(in)) == unicode::FoldCase(in));
    const auto bounds = unicode::GraphemeBoundaries(in);
    Check(bounds.front() == 0 && bounds.back() == in.size());
    for (size_t i = 1; i < bounds.size(); ++i) Check(bounds[i] > bounds[i - 1]);
  }

  if (auto ref = utils::ParseChatImageRef(in)) {
    Check(IsSingleElement(ref->sessionID) && IsSingleElement(ref->fileName));
  }
  if (auto url = utils::ParseBase64DataURL(in)) Check(!url->mediaType.empty());
  (void)utils::SniffImageMediaType(in);
  (void)utils::ImageMediaTypeByExtension(in);

  (void)httpclient::RedactURL(in);
  const std::string once = httpclient::RedactBodyText(in);
  Check(httpclient::RedactBodyText(once) == once);
}

}  // namespace textcodec_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  textcodec_fuzz::Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
