#include "core/base/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace quillomar {

namespace sha256_detail {

// Fetching the algorithm once avoids OpenSSL 3's implicit fetch (a lock and a table lookup) on every digest.
const EVP_MD* Algorithm() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? static_cast<const EVP_MD*>(fetched) : EVP_sha256();
  }();
  return md;
}

// The only failures of these calls are allocation failures inside OpenSSL.
void Check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

}  // namespace sha256_detail

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr) throw std::bad_alloc();
  sha256_detail::Check(EVP_DigestInit_ex(impl_->ctx, sha256_detail::Algorithm(), nullptr));
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  sha256_detail::Check(EVP_DigestUpdate(impl_->ctx, data.data(), data.size()));
}

void Sha256::Update(std::string_view data) {
  Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Sha256Digest Sha256::Sum() {
  Sha256Digest out{};
  unsigned int len = 0;
  sha256_detail::Check(EVP_DigestFinal_ex(impl_->ctx, out.data(), &len));
  sha256_detail::Check(EVP_DigestInit_ex(impl_->ctx, sha256_detail::Algorithm(), nullptr));
  return out;
}

std::string Sha256::HexSum() {
  const Sha256Digest d = Sum();
  return HexEncode(d);
}

Sha256Digest Sha256Of(std::span<const uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  sha256_detail::Check(EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_detail::Algorithm(), nullptr));
  return out;
}

Sha256Digest Sha256Of(std::string_view data) {
  return Sha256Of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256Of(data)); }
std::string Sha256Hex(std::span<const uint8_t> data) { return HexEncode(Sha256Of(data)); }

}  // namespace quillomar
