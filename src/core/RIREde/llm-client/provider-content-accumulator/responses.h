// Rebuilds a streamed Responses API answer. Per output position it records what the stream delivered on the way
// (items, message text, refusals, function-call arguments, custom-tool inputs); after the stream it reconciles the
// final response's "output" with that record: an item the final response lacks is rebuilt from the stream, and an
// item that lacks its text, arguments, input or identities gets them from the stream.
//
// Deltas win over the full texts that "done" events repeat. What the final response already carries wins over what
// the stream built, except that a function call's arguments are taken from the stream when no item event was seen
// for its position. Positions with nothing are skipped, so the result has no gaps.
//
// One accumulator serves one streamed request and belongs to the task reading the stream: no locking.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/RIREde/llm-client/openaiapi/openaiapi.h"

namespace quillomar::accumulator {

class OpenAIResponsesContentAccumulator {
 public:
  // Events outside the handled set change nothing.
  void HandleRawDelta(const openaiapi::ResponseStreamEvent& event);
  // The response to use: nothing for no final response, the same response when the stream recorded nothing, else a
  // copy with the reconciled output (or its own output when reconciliation gives an empty list).
  std::optional<openaiapi::Response> FinalizeResponse(const openaiapi::Response* final) const;

  struct Slot {
    std::string itemID;
    std::optional<openaiapi::ResponseOutputItem> added;
    std::optional<openaiapi::ResponseOutputItem> done;
    std::string text;
    bool sawTextDelta = false;
    std::string refusal;
    bool sawRefusalDelta = false;
    std::string functionArgs;
    bool sawFunctionArgsDelta = false;
    std::string functionName;
    std::string customInput;
    bool sawCustomInputDelta = false;
  };

 private:
  Slot& slot(int64_t index) { return slots_[index]; }
  std::vector<openaiapi::ResponseOutputItem> reconcileOutput(const std::vector<openaiapi::ResponseOutputItem>& list) const;

  std::map<int64_t, Slot> slots_;
};

// The slot rules for position i over the existing item of the final output (may be null); nothing without a base.
std::optional<openaiapi::ResponseOutputItem> finalizeSlot(const OpenAIResponsesContentAccumulator::Slot& slot,
                                                          int64_t i, const openaiapi::ResponseOutputItem* existing);

}  // namespace quillomar::accumulator
