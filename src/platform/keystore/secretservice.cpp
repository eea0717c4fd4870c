// The only file that sees libsecret and GLib.
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/base/format.h"
#include "platform/keystore/keystore.h"

namespace quillomar::platform::keystore {
namespace secretservice_impl {

// Every keyring call is bounded: an unlock prompt nobody answers must not hold the configuration database, whose
// write lock the vault keeps while it creates a key.
constexpr auto kCallBound = std::chrono::seconds(10);

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.quillomar.zel.KeyStore",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// A GCancellable cancelled when the context ends or the bound passes.
class BoundCall {
 public:
  explicit BoundCall(const Context& ctx) : cancellable_(g_cancellable_new()) {
    auto pair = WithTimeout(ctx, kCallBound);
    ctx_ = pair.first;
    cancel_ = pair.second;
    GCancellable* c = cancellable_;
    reg_ = ctx_.OnCancel([c] { g_cancellable_cancel(c); });
  }
  ~BoundCall() {
    reg_.Stop();
    cancel_();
    g_object_unref(cancellable_);
  }
  GCancellable* get() { return cancellable_; }

 private:
  GCancellable* cancellable_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  CancelRegistration reg_;
};

Error GlibFailure(std::string_view what, GError* err) {
  std::string message = err != nullptr && err->message != nullptr ? err->message : "unknown failure";
  if (err != nullptr) g_error_free(err);
  return Errorf("secret service %s: %s", what, message);
}

GHashTable* Attributes(const std::string& service, const std::string& account) {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return attrs;
}

Result<SecretService*> Connect(GCancellable* cancellable) {
  if (!SessionBusPresent()) return Fail(Error("secret service: no session bus"));
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &err);
  if (service == nullptr) return Fail(GlibFailure("connect", err));
  return service;
}

}  // namespace secretservice_impl

bool SessionBusPresent() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && std::string_view(address).find_first_not_of(" \t") != std::string_view::npos) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return false;
  struct stat st;
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool SecretServicePresent(const Context& ctx) {
  if (!SessionBusPresent()) return false;
  secretservice_impl::BoundCall call(ctx);
  auto service = secretservice_impl::Connect(call.get());
  if (!service) return false;
  g_object_unref(*service);
  return true;
}

Result<std::string> SecretServiceStore::Get(const Context& ctx, std::string_view service, std::string_view account) {
  using namespace secretservice_impl;
  if (auto e = ctx.Err()) return Fail(*e);
  BoundCall call(ctx);
  auto conn = Connect(call.get());
  if (!conn) return Fail(conn.error());
  const std::string serviceText(service), accountText(account);
  GHashTable* attrs = Attributes(serviceText, accountText);
  GError* err = nullptr;
  // Locked items are searched too: a locked collection would otherwise answer "nothing", which the vault would take
  // for a missing key.
  GList* items = secret_service_search_sync(*conn, Schema(), attrs, SECRET_SEARCH_ALL, call.get(), &err);
  g_hash_table_unref(attrs);
  Result<std::string> out = Fail(ErrEntryNotFound());
  if (err != nullptr) {
    out = Fail(GlibFailure("search", err));
  } else if (items != nullptr) {
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item)) {
      out = Fail(Error("secret service: the item is locked"));
    } else if (!secret_item_load_secret_sync(item, call.get(), &err)) {
      out = Fail(GlibFailure("load secret", err));
    } else if (SecretValue* value = secret_item_get_secret(item); value == nullptr) {
      out = Fail(Error("secret service: the item has no secret"));
    } else {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      out = std::string(bytes, length);
      secret_value_unref(value);
    }
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(*conn);
  return out;
}

Status SecretServiceStore::Set(const Context& ctx, std::string_view service, std::string_view account,
                               std::string_view secret) {
  using namespace secretservice_impl;
  if (auto e = ctx.Err()) return Fail(*e);
  BoundCall call(ctx);
  auto conn = Connect(call.get());
  if (!conn) return Fail(conn.error());
  const std::string serviceText(service), accountText(account);
  GHashTable* attrs = Attributes(serviceText, accountText);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  const std::string label = Format("%s:%s", serviceText, accountText);
  GError* err = nullptr;
  const gboolean ok = secret_service_store_sync(*conn, Schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                value, call.get(), &err);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  g_object_unref(*conn);
  if (!ok) return Fail(GlibFailure("store", err));
  return Ok();
}

Status LockSecretServiceForTesting(const Context& ctx) {
  using namespace secretservice_impl;
  BoundCall call(ctx);
  auto conn = Connect(call.get());
  if (!conn) return Fail(conn.error());
  GError* err = nullptr;
  Status out = Ok();
  if (!secret_service_load_collections_sync(*conn, call.get(), &err)) {
    out = Fail(GlibFailure("load collections", err));
  } else {
    GList* collections = secret_service_get_collections(*conn);
    if (secret_service_lock_sync(*conn, collections, call.get(), nullptr, &err) < 0 || err != nullptr) {
      out = Fail(GlibFailure("lock", err));
    }
    g_list_free_full(collections, g_object_unref);
  }
  g_object_unref(*conn);
  return out;
}

}  // namespace quillomar::platform::keystore
