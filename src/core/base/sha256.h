// SHA-256 digests: the identity of every stored object and the digest of every file version. Digests are written as
// 64 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base/hex.h"

namespace quillomar {

using Sha256Digest = std::array<uint8_t, 32>;

// A streaming hasher: Update any number of times, then Sum once. After Sum the hasher starts over, as if new.
// Not safe for concurrent use; each task hashes with its own.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data);
  // The digest of everything written since construction or the last Sum; the hasher is then reset.
  Sha256Digest Sum();
  // Sum as lower-case hexadecimal.
  std::string HexSum();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest Sha256Of(std::span<const uint8_t> data);
Sha256Digest Sha256Of(std::string_view data);
// The lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);
std::string Sha256Hex(std::span<const uint8_t> data);

}  // namespace quillomar
