#include "core/RIREde/llm-client/common/errchain.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "core/base/textlog.h"

namespace quillomar::llmclient {

void WalkErrorTree(const Error& err, const std::function<bool(const Error&)>& visit) {
  std::vector<const Error*> stack{&err};
  while (!stack.empty()) {
    const Error* e = stack.back();
    stack.pop_back();
    if (visit(*e)) return;
    const auto& causes = e->Causes();
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) stack.push_back(&*it);
  }
}

const Error* UnwrapOne(const Error& err) {
  if (err.IsJoin()) return nullptr;
  return err.Cause();
}

std::string ErrorTypeName(const Error& err) {
  if (const ErrorDetail* d = err.Detail()) {
    const char* mangled = typeid(*d).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
  }
  if (err.Kind() == ErrorKind::kCancelled || err.Kind() == ErrorKind::kDeadlineExceeded) return "ContextError";
  if (err.IsJoin()) return "JoinError";
  if (!err.Causes().empty()) return "WrapError";
  return "Error";
}

std::vector<std::string> ErrorChain(const Error& err, size_t maxCauses) {
  std::vector<std::string> out;
  const Error* e = &err;
  for (size_t i = 0; e != nullptr && i <= maxCauses; ++i, e = UnwrapOne(*e)) {
    out.push_back(ErrorTypeName(*e) + ": " + e->Message());
  }
  return out;
}

void logErrorChain(std::string_view prefix, const Error* err) {
  if (err == nullptr) {
    textlog::Printf("%s: <nil>", prefix);
    return;
  }
  textlog::Printf("%s: %s: %v", prefix, ErrorTypeName(*err), *err);
  const Error* e = UnwrapOne(*err);
  for (int i = 1; e != nullptr && i <= 10; ++i, e = UnwrapOne(*e)) {
    textlog::Printf("%s (unwrap %d): %s: %v", prefix, i, ErrorTypeName(*e), *e);
  }
}

}  // namespace quillomar::llmclient
