// Fact schemas of document Parsers: two structural rules on top of JSON Schema.
//
// - Closed: every object schema inside a Fact schema says "additionalProperties": false, so no Fact carries a field
//   the schema does not name. A node is an object schema when its "type" is "object" (or a list holding it), or it
//   has non-null "properties" or "patternProperties". Failures name the node by its bracketed path:
//   $.properties["lines"].items.
// - Compatible evolution: a new Fact schema keeps every existing field and its meaning. Allowed are new optional
//   properties on an object schema that was closed, new definitions, and changes that leave a value's encoding equal.
//   Failures name nodes by dotted paths ($.total, $.$defs.money).
//
// Both read the schema as plain JSON values with numbers as doubles, so 10 and 10.0 are one value. Pure functions,
// safe on any thread.
#pragma once

#include "core/base/result.h"
#include "core/json/json.h"

namespace quillomar::portable {

// "%s.additionalProperties: Parser objects must explicitly set additionalProperties to false" for the first open
// object schema of the walk.
Status ValidateClosedParserSchema(const json::Value& schema);

// "breaking Parser data-contract change at %w; keep existing fields and their meaning, or create a new Parser", the
// cause naming the node and the change.
Status ValidateParserSchemaEvolution(const json::Value& previous, const json::Value& next);

}  // namespace quillomar::portable
