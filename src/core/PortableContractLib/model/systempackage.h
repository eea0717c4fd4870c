// Locked Debian packages of a Skill's sandbox, and the rule for which download locations are official Debian package
// locations. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/PortableContractLib/model/record.h"
#include "core/PortableContractLib/model/url.h"
#include "core/base/result.h"

namespace quillomar::portable {

inline constexpr int64_t kMaxSystemPackageDownloadBytes = 536870912;  // 512 MiB

// The three official Debian hosts by role.
inline constexpr std::string_view kDebianSnapshotHost = "snapshot.debian.org";
inline constexpr std::string_view kDebianDistributionHost = "deb.debian.org";
inline constexpr std::string_view kDebianSecurityHost = "security.debian.org";

struct SystemPackage {
  std::string Name;
  std::string Version;
  std::string Architecture;  // the expected architecture or "all"
  std::string URI;           // empty when provided by the base image
  std::string SHA256;        // 64 hexadecimal digits of either case; empty when provided by the base image
  int64_t DownloadBytes = 0;
  int64_t InstalledBytes = 0;
  std::vector<std::string> Dependencies;
  bool ProvidedByBase = false;

  // "invalid system package metadata", "base-provided system package has downloadable metadata", "incomplete system
  // package download metadata", "invalid system package digest", "system package has a non-Debian URI".
  Status Validate(std::string_view expectedArchitecture) const;
};
constexpr auto FieldsOf(RecordTag<SystemPackage>) {
  return FieldTable{Field("name", &SystemPackage::Name),
                    Field("version", &SystemPackage::Version),
                    Field("architecture", &SystemPackage::Architecture),
                    Field("uri", &SystemPackage::URI),
                    Field("sha256", &SystemPackage::SHA256),
                    Field("downloadBytes", &SystemPackage::DownloadBytes),
                    Field("installedBytes", &SystemPackage::InstalledBytes),
                    FieldOmitEmpty("dependencies", &SystemPackage::Dependencies),
                    FieldOmitEmpty("providedByBase", &SystemPackage::ProvidedByBase)};
}

// Whether the address is an official Debian package location: never with user information; the snapshot host only
// over https (port absent or 443) with a path /archive/debian[-security]/<YYYYMMDDTHHMMSSZ>/pool/...; the
// distribution and security hosts over http (port absent or 80) or https (port absent or 443). Host names compare
// in lower case with one trailing "." dropped.
bool OfficialDebianPackageURL(const URL* url);

QUILLOMAR_PORTABLE_RECORD_EXTERN(SystemPackage)

}  // namespace quillomar::portable
