#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/PortableContractLib/jsonschema/compiled.h"

namespace quillomar::jsonschema {
namespace cache_impl {

struct SchemaCache {
  std::mutex mu;
  std::unordered_map<std::string, SchemaHandle> entries;
};

SchemaCache& Cache() {
  static SchemaCache* cache = new SchemaCache();  // lives for the whole process, also during exit
  return *cache;
}

std::atomic<uint64_t> compilations{0};

}  // namespace cache_impl

Result<SchemaHandle> resolveEncodedJSONSchema(std::string_view text) {
  json::ParseOptions options;
  options.limits = json::kPortableLimits;
  auto document = json::Parse(text, options);
  if (!document) return Failf("JSON schema is invalid: %w", document.error());
  auto compiled = compileSchema(*document);
  if (!compiled) {
    if (compiled.error().Code() == kUnresolvedCode) {
      return Failf("JSON schema must resolve without external resources: %w", compiled.error());
    }
    return Failf("JSON schema is invalid: %w", compiled.error());
  }
  return compiled;
}

Result<SchemaHandle> resolveJSONSchema(const json::Value& schema) {
  using namespace cache_impl;
  auto key = json::Canonical(schema);
  if (!key) return Failf("JSON schema is invalid: %w", key.error());
  SchemaCache& cache = Cache();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.entries.find(*key); it != cache.entries.end()) return it->second;
  }
  // Compiled outside the lock: two threads that miss together both compile, and the later store wins.
  auto compiled = resolveEncodedJSONSchema(*key);
  if (!compiled) return compiled;
  compilations.fetch_add(1);
  std::lock_guard lock(cache.mu);
  if (cache.entries.size() >= kSchemaCacheEntries) cache.entries = {};
  cache.entries[std::move(*key)] = *compiled;
  return compiled;
}

Status ValidateJSONSchemaInstance(const json::Value& schema, const json::Value& value) {
  auto compiled = resolveJSONSchema(schema);
  if (!compiled) return Fail(compiled.error());
  return ValidateInstance(**compiled, value);
}

namespace testing {
size_t SchemaCacheSize() {
  std::lock_guard lock(cache_impl::Cache().mu);
  return cache_impl::Cache().entries.size();
}
uint64_t SchemaCompilations() { return cache_impl::compilations.load(); }
}  // namespace testing

}  // namespace quillomar::jsonschema
