// JSON Schema compilation and instance checks.
//
// The language is JSON Schema draft 2020-12; a schema whose root "$schema" names draft-07 is read as draft-07, and no
// other "$schema" is accepted. Every "$ref" must resolve inside the schema document itself: nothing is ever loaded
// from elsewhere. "format" is an annotation only. Numbers are compared as exact decimals (1 equals 1.0, 0.1 meets a
// minimum of 0.1); `unevaluatedProperties` and `unevaluatedItems` follow the annotations of every subschema that
// passed; patterns are RE2 expressions, matched anywhere in the text.
//
// Bounds that keep a hostile schema from hurting the process: the schema text is read within the portable payload
// limits (64 levels, 200000 tokens, 16 MiB), patterns compile within a fixed memory budget, a "$ref" loop that does
// not move into the value is refused at compile time, and a check stops after a fixed number of steps or nested
// evaluations with a failure.
//
// Compiled schemas never change after compilation and are shared by all threads. resolveJSONSchema keeps them in a
// process-wide cache keyed by the canonical encoding of the schema (compact, members sorted by key bytes), so member
// order never splits entries; the cache holds at most 512 schemas and is emptied when an insertion finds it full.
// Its lock is held only for a lookup or a store, never while compiling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::jsonschema {

class CompiledSchema;
using SchemaHandle = std::shared_ptr<const CompiledSchema>;

inline constexpr size_t kSchemaCacheEntries = 512;

// The compiled schema from the cache, compiling it on a miss. Failures: "JSON schema is invalid: %w",
// "JSON schema must resolve without external resources: %w".
Result<SchemaHandle> resolveJSONSchema(const json::Value& schema);
// Compiles a schema text without the cache, with the failures of resolveJSONSchema.
Result<SchemaHandle> resolveEncodedJSONSchema(std::string_view text);
// Checks a value against a compiled schema: "value does not match JSON schema: %w", the cause saying where and why.
Status ValidateInstance(const CompiledSchema& schema, const json::Value& value);
// resolveJSONSchema, then ValidateInstance; a compile failure is returned unchanged.
Status ValidateJSONSchemaInstance(const json::Value& schema, const json::Value& value);

namespace testing {
// Entries now in the process-wide cache, and schemas compiled by resolveJSONSchema since the process started.
size_t SchemaCacheSize();
uint64_t SchemaCompilations();
}  // namespace testing

}  // namespace quillomar::jsonschema
