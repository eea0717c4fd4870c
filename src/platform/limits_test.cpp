#include "platform/limits.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quillomar::platform {
namespace limits_test {

// Runs body in a forked child (limits changed there stay there) and returns its exit status.
template <class Body>
int InChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LimitsTest, RaiseOpenFileLimitLiftsTheSoftLimitToTheHardOne) {
  struct Case {
    rlim_t soft, hard;
  };
  for (const Case c : {Case{256, 4096}, Case{1024, 1024}, Case{64, 2048}}) {
    SCOPED_TRACE(c.soft);
    EXPECT_EQ(InChild([c] {
                struct rlimit lim {c.soft, c.hard};
                if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
                auto raised = RaiseOpenFileLimit();
                if (!raised || *raised != c.hard) return 3;
                if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur != c.hard || lim.rlim_max != c.hard) return 4;
                return 0;
              }),
              0);
  }
}

}  // namespace limits_test
}  // namespace quillomar::platform
