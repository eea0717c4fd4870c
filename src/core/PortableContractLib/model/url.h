// Addresses as URLs (RFC 3986), parsed once for every address rule of the portable model: MCP endpoints, package
// registry origins, bundle source addresses.
//
//   scheme ":" [ "//" [ userinfo "@" ] host [ ":" port ] ] path [ "?" query ] [ "#" fragment ]
//
// The parser is strict: characters outside the grammar (white space, controls, non-ASCII bytes, a "%" not followed
// by two hexadecimal digits) are refused rather than repaired. Components are kept as written (still
// percent-encoded), except the scheme, which is kept in lower case.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace quillomar::portable {

struct URL {
  std::string Scheme;  // lower case
  bool HasAuthority = false;
  bool HasUserInfo = false;  // an "@" in the authority, even with nothing before it
  std::string UserInfo;
  std::string Host;  // without the port; an IP literal keeps its brackets
  bool HasPort = false;
  std::string Port;  // digits, possibly empty after a ":"
  std::string Path;
  bool HasQuery = false;
  std::string Query;
  bool HasFragment = false;  // a "#", even with nothing after it
  std::string Fragment;

  // The host with ":" and the port when one is written.
  std::string HostWithPort() const { return HasPort ? Host + ":" + Port : Host; }
};

// Failure: "invalid address %q: <reason>".
Result<URL> ParseURL(std::string_view text);

// After trimming surrounding white space: an "https" address with a non-empty host (port included), no user
// information and no fragment; a query is allowed.
bool validHTTPSURL(std::string_view text);

}  // namespace quillomar::portable
