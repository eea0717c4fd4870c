#include <iostream>
#include <mutex>

#include "core/base/format.h"
#include "platform/keystore/keystore.h"

namespace quillomar::platform::keystore {
namespace oskeystore_impl {

std::mutex announceMu;
bool announced = false;

void AnnounceFileStore(const std::string& dir) {
  std::lock_guard<std::mutex> lock(announceMu);
  if (announced) return;
  announced = true;
  const std::string line = Format(
      "Warning: no Secret Service is reachable on the session bus; the local secret store keeps its key in %s", dir);
  if (TestHooks().announce != nullptr) {
    TestHooks().announce(line);
  } else {
    std::cerr << line << std::endl;
  }
}

}  // namespace oskeystore_impl

Hooks& TestHooks() {
  static Hooks hooks;
  return hooks;
}

void ResetAnnouncementForTesting() {
  std::lock_guard<std::mutex> lock(oskeystore_impl::announceMu);
  oskeystore_impl::announced = false;
}

Result<std::string> OSKeyStore::Get(const Context& ctx, std::string_view service, std::string_view account) {
  auto dir = DefaultFileStoreDir();
  if (!dir) return Fail(dir.error());
  FileKeyStore files(*dir);
  auto fromFile = files.Get(ctx, service, account);
  if (fromFile || !IsNotFound(fromFile.error())) return fromFile;
  if (!SecretServicePresent(ctx)) {
    oskeystore_impl::AnnounceFileStore(*dir);
    return fromFile;
  }
  SecretServiceStore secrets;
  return secrets.Get(ctx, service, account);
}

Status OSKeyStore::Set(const Context& ctx, std::string_view service, std::string_view account,
                       std::string_view secret) {
  if (SecretServicePresent(ctx)) {
    SecretServiceStore secrets;
    return secrets.Set(ctx, service, account, secret);
  }
  auto dir = DefaultFileStoreDir();
  if (!dir) return Fail(dir.error());
  oskeystore_impl::AnnounceFileStore(*dir);
  FileKeyStore files(*dir);
  return files.Set(ctx, service, account, secret);
}

}  // namespace quillomar::platform::keystore
