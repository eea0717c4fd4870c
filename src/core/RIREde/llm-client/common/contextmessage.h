// Two helpers that shape what a model sees: the internal user message that names the Doveza items a person selected
// as context for a message (offered as references to inspect, not as instructions), and the tool lists of deferred
// tools (declared only once activated).
#pragma once

#include <optional>
#include <vector>

#include "core/RIREde/llm-client/common/message.h"
#include "core/RIREde/llm-client/common/override.h"

namespace quillomar::llmclient {

// None for an empty list; otherwise a user message marked internal whose content is the
// <selected_workspace_context> block (items with a blank kind or identity are left out).
std::optional<ChatMessage> ContextInstructionMessage(const std::vector<MessageContextItem>& items);

// The visible tools followed by activated tools whose names are not yet offered.
std::vector<LLMFunctionRef> ToolsWithActivated(const LLMOptionOverride* o);
// The declarations of deferred tools that are not visible (an activated one replacing the catalogue's), by name.
std::vector<LLMFunctionRef> DeferredDeclarations(const LLMOptionOverride* o);

}  // namespace quillomar::llmclient
