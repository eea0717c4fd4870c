// The host message bridge: the page of a window posts each call to a bound service as one JSON text
//   {"id":"c1","object":1,"method":0,"args":[...],"windowName":"main","clientId":"..."}
// and gets its answer as one script statement run in the same window:
//   window._quillomarHostReply?.("c1",true,<payload>)
// (false and the failure's payload when the call failed). The bridge is the window shell's message transport; the
// shell's own reserved messages and its events to the page do not pass through it.
//
// Only messages from the program's own page in the window's top-level document are taken; a message that is not a
// call of that shape, or has an empty id, is dropped without a reply. Every other call gets exactly one reply. Each
// message runs on a task of its own, so replies come back in any order; the bridge keeps no per-call state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/json/json.h"
#include "platform/windowshell/runtime.h"
#include "platform/windowshell/transport.h"

namespace quillomar::webviewhost {

// One call as the page posts it.
struct hostCall {
  std::string id;
  std::optional<int64_t> object;
  std::optional<int64_t> method;
  std::optional<json::Value> args;  // absent when the call carried none
  std::string windowName;
  std::string clientId;
};
// Reads a call; fails when the text is not a JSON object of that shape (members of other names are ignored).
Result<hostCall> DecodeHostCall(std::string_view message);

// The reply statement: one line, the id and the payload as compact JSON with <, >, & (and U+2028, U+2029) escaped.
std::string ReplyStatement(std::string_view id, bool ok, std::string_view payload);

class hostTransport : public windowshell::Transport {
 public:
  hostTransport() = default;
  ~hostTransport() override;
  hostTransport(const hostTransport&) = delete;
  hostTransport& operator=(const hostTransport&) = delete;

  Status Start(const Context& ctx, windowshell::MessageProcessor* processor) override;
  std::string JSClient() const override { return {}; }
  // Refuses new messages and waits for the calls in flight (they run under the context given to Start, which the
  // shell cancels when it shuts down).
  Status Stop() override;
  // Runs handleMessage on a task of its own: an idle worker thread takes it, or a new one starts, so a message never
  // waits behind a slow call. Workers idle for 30 seconds end. Thread-safe.
  void HandleMessage(std::shared_ptr<windowshell::Window> window, std::string message,
                     windowshell::MessageOrigin origin) override;

  // One page message, on the calling thread: filter, decode, run, reply.
  void handleMessage(windowshell::Window* window, std::string_view message, const windowshell::MessageOrigin& origin);
  // One decoded call: the success flag and the payload JSON.
  std::pair<bool, std::string> run(windowshell::Window* window, const hostCall& call);

 private:
  void ReapLocked();
  void Work(uint64_t id);

  // Written once by Start before the first message; read only afterwards.
  Context ctx_ = Context::Background();
  windowshell::MessageProcessor* processor_ = nullptr;

  std::mutex mu_;
  std::condition_variable work_;     // a message was queued, or the bridge stops
  std::condition_variable drained_;  // a worker ended
  bool stopped_ = false;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;  // workers waiting for a message
  uint64_t nextWorker_ = 0;
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> finished_;  // workers that ended and wait to be joined
};

}  // namespace quillomar::webviewhost
