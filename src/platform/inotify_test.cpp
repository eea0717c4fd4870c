#include "platform/inotify.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/tempdir.h"

namespace quillomar::platform {
namespace {

TEST(DirWatcher, ReportsCreationAndWritesAndEndsOnClose) {
  testing::TempDir dir;
  auto w = DirWatcher::New();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Add(dir.path()));
  dir.WriteText("quit", "x");
  bool created = false, written = false;
  while (!(created && written)) {
    auto events = (*w)->Read();
    ASSERT_TRUE(events);
    ASSERT_FALSE(events->empty());
    for (const auto& e : *events) {
      EXPECT_EQ(e.path, dir.Path("quit"));
      created = created || e.created;
      written = written || e.written;
    }
  }
  std::thread closer([&] { ASSERT_TRUE((*w)->Close()); });
  auto end = (*w)->Read();
  closer.join();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
  EXPECT_TRUE((*w)->Close());

  auto bad = DirWatcher::New();
  ASSERT_TRUE(bad);
  auto st = (*bad)->Add(dir.Path("missing"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "watch " + dir.Path("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace quillomar::platform
