// A file operation seam that lets the first `cut` counted calls run and fails every later one with EIO, as a process
// that dies there: every counted call before the cut happened, none after. Which calls count is the caller's choice
// (a path test on the call's path and rename target); calls that do not count always run.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/ioseam.h"

namespace quillomar::testing {

class PrefixCut final : public platform::IoSeam {
 public:
  PrefixCut(std::function<bool(std::string_view path)> counts, size_t cut) : counts_(std::move(counts)), cut_(cut) {
    platform::SetIoSeam(this);
  }
  ~PrefixCut() override { platform::SetIoSeam(nullptr); }
  PrefixCut(const PrefixCut&) = delete;
  PrefixCut& operator=(const PrefixCut&) = delete;

  int Before(const platform::IoCall& call) override {
    if (!counts_(call.path) && !counts_(call.target)) return 0;
    std::lock_guard<std::mutex> lock(mu_);
    return seen_++ >= cut_ ? EIO : 0;
  }
  void After(const platform::IoCall&) override {}
  // Counted calls so far, the failed ones included.
  size_t seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::function<bool(std::string_view)> counts_;
  size_t cut_;
  std::mutex mu_;
  size_t seen_ = 0;
};

}  // namespace quillomar::testing
