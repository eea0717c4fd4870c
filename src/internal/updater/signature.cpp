// The one file of the updater that includes OpenSSL: the Ed25519 check of a downloaded installer.
//
// Pure Ed25519 hashes R, the key and the whole message in one SHA-512, and OpenSSL cannot take that message in
// pieces (EVP_DigestVerifyUpdate refuses the algorithm). Rather than read an installer of up to 2 GiB into memory,
// the check runs once over a read-only mapping of the file: the hash walks page-cache pages and nothing is copied.
// Only files of our own cache are mapped (a file that shrinks under a mapping raises SIGBUS).
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/base64.h"
#include "core/base/format.h"
#include "core/base/utf8.h"
#include "internal/updater/feed.h"

namespace quillomar::updater {

namespace signature_detail {

// The order of the Ed25519 group, little-endian: 2^252 + 27742317777372353535851937790883648493.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Whether the little-endian scalar is below the group order (the canonical form the check insists on).
bool canonicalScalar(std::span<const uint8_t> s) {
  for (int i = 31; i >= 0; --i) {
    if (s[size_t(i)] != kOrder[i]) return s[size_t(i)] < kOrder[i];
  }
  return false;
}

}  // namespace signature_detail

bool verifyReader(std::span<const uint8_t> key, std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  using namespace signature_detail;
  if (key.size() != 32 || signature.size() != 64) return false;
  // We check the shape ourselves rather than trust that every OpenSSL release refuses the same signatures.
  if (signature[63] >= 32) return false;
  if (!canonicalScalar(signature.subspan(32))) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = false;
  if (md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1) {
    static const uint8_t kEmpty = 0;
    const uint8_t* data = message.empty() ? &kEmpty : message.data();
    ok = EVP_DigestVerify(md, signature.data(), signature.size(), data, message.size()) == 1;
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

Status verifyDescriptor(int fd, int64_t length, std::string_view signature, std::string_view key) {
  auto sig = Base64Decode(TrimSpace(signature));
  if (!sig || sig->size() != 64) return Fail(Error("the update has no valid EdDSA signature"));
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(ErrnoError(errno));
  const int64_t size = int64_t(st.st_size);
  if (size != length) return Failf("the update is %d bytes, the feed says %d", size, length);
  const auto keyBytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  const auto sigBytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sig->data()), sig->size());
  bool ok = false;
  if (size == 0) {
    ok = verifyReader(keyBytes, {}, sigBytes);
  } else {
    void* map = mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return Fail(ErrnoError(errno));
    // One sequential pass: read ahead, and drop the pages as soon as the hash is done with them.
    madvise(map, size_t(size), MADV_SEQUENTIAL);
    ok = verifyReader(keyBytes, std::span<const uint8_t>(static_cast<const uint8_t*>(map), size_t(size)), sigBytes);
    munmap(map, size_t(size));
  }
  if (!ok) return Fail(Error("the update's EdDSA signature does not match the release key"));
  return Ok();
}

Status verifyFile(const std::string& path, int64_t length, std::string_view signature, std::string_view key) {
  auto sig = Base64Decode(TrimSpace(signature));
  if (!sig || sig->size() != 64) return Fail(Error("the update has no valid EdDSA signature"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathErrno("open", path, errno));
  Status st = verifyDescriptor(fd, length, signature, key);
  ::close(fd);
  return st;
}

}  // namespace quillomar::updater
