#include "internal/telemetry/diagnostics.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/telemetry/bugcheck.h"
#include "testing/tempdir.h"

namespace quillomar::telemetry {
namespace {

using quillomar::testing::TempDir;

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;
};

std::vector<ZipEntry> ReadZip(const std::string& bytes) {
  std::vector<ZipEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    ZipEntry z;
    const char* n = archive_entry_pathname_utf8(e);
    z.name = n != nullptr ? n : "";
    z.deflate = std::string_view(archive_format_name(a)).find("deflat") != std::string_view::npos;
    char buf[65536];
    la_ssize_t k;
    while ((k = archive_read_data(a, buf, sizeof buf)) > 0) z.data.append(buf, static_cast<size_t>(k));
    out.push_back(std::move(z));
  }
  archive_read_free(a);
  return out;
}

std::vector<std::string> Names(const std::vector<ZipEntry>& zip) {
  std::vector<std::string> names;
  for (const auto& z : zip) names.push_back(z.name);
  return names;
}

const ZipEntry* Find(const std::vector<ZipEntry>& zip, std::string_view name) {
  for (const auto& z : zip) {
    if (z.name == name) return &z;
  }
  return nullptr;
}

void SetModified(const std::string& path, const Time& t) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t.Unix());
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  void Open() {
    auto l = OpenLogs(logDir.path());
    ASSERT_TRUE(l);
    logs = *l;
  }
  void TearDown() override {
    if (logs) (void)logs->Close();
  }
  // Writes last-bugcheck.json with crashes at the given times, each naming its own dump path.
  void Crashes(const std::vector<std::pair<Time, std::string>>& list) {
    std::vector<Bugcheck> bs;
    for (const auto& [t, dump] : list) {
      Bugcheck b;
      b.time = t;
      b.source = "bugcheck";
      b.code = 0x9f;
      b.dump = dump;
      bs.push_back(b);
    }
    logDir.WriteText("last-bugcheck.json", EncodeBugchecks(bs));
  }
  TempDir logDir;
  TempDir dumpDir;
  LogsPtr logs;
};

TEST_F(DiagnosticsTest, AboutLogsAndOrder) {
  logDir.WriteText("crash.reported", "");
  logDir.WriteText("sub/inner.log", "x");
  const std::string big = [] {
    std::string s(20 << 20, 'a');
    for (size_t i = 0; i < s.size(); i += 4096) s[i] = static_cast<char>('0' + (i / 4096) % 10);
    return s;
  }();
  logDir.WriteText("trace.log", big);
  Open();
  auto bytes = BuildDiagnosticsWith(logs.get(), dumpDir.path());
  ASSERT_TRUE(bytes) << bytes.error().Message();
  const auto zip = ReadZip(*bytes);
  // about.txt first, then the regular files of the directory in name order, without crash.reported or "sub".
  EXPECT_EQ(Names(zip), (std::vector<std::string>{"about.txt", "crash.log", "debug.log", "trace.log"}));
  for (const auto& z : zip) EXPECT_TRUE(z.deflate) << z.name;
  const std::string about = zip[0].data;
  EXPECT_EQ(std::count(about.begin(), about.end(), '\n'), 7);
  for (const char* label : {"app: ", "\nrelease: quillomar@", "\nos: linux/amd64\n", "\ndevice: ", "\nuser: ",
                            "\nteam: ", "\ncreated: "}) {
    EXPECT_NE(about.find(label), std::string::npos) << label;
  }
  EXPECT_EQ(Find(zip, "trace.log")->data, big.substr(big.size() - 8388608));
  EXPECT_NE(Find(zip, "debug.log")->data.find("INFO  diagnostics bundle requested\n"), std::string::npos);
  EXPECT_EQ(Find(zip, "minidumps.txt"), nullptr);
}

TEST_F(DiagnosticsTest, NoLogFolder) {
  auto r = BuildDiagnostics(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "this app has no log folder");
}

TEST_F(DiagnosticsTest, DumpsOfTheNewestCrashes) {
  const Time t0 = *ParseRFC3339("2026-01-31T07:00:00Z");
  std::vector<std::pair<Time, std::string>> list;
  for (int i = 0; i < 3; ++i) {
    const Time t = t0.Add(std::chrono::hours(i));
    const std::string name = "dump" + std::to_string(i) + ".dmp";
    dumpDir.WriteText(name, std::string(1 << 20, static_cast<char>('a' + i)));
    SetModified(dumpDir.Path(name), t.Add(-std::chrono::minutes(5)));
    list.emplace_back(t, "");
  }
  Crashes(list);
  Open();
  auto bytes = BuildDiagnosticsWith(logs.get(), dumpDir.path());
  ASSERT_TRUE(bytes) << bytes.error().Message();
  const auto zip = ReadZip(*bytes);
  ASSERT_NE(Find(zip, "minidump/dump2.dmp"), nullptr);
  ASSERT_NE(Find(zip, "minidump/dump1.dmp"), nullptr);
  EXPECT_EQ(Find(zip, "minidump/dump0.dmp"), nullptr);
  EXPECT_EQ(Find(zip, "minidump/dump2.dmp")->data, std::string(1 << 20, 'c'));
  EXPECT_EQ(Find(zip, "minidumps.txt")->data,
            dumpDir.Path("dump2.dmp") + ": added as minidump/dump2.dmp\n" + dumpDir.Path("dump1.dmp") +
                ": added as minidump/dump1.dmp\n" + dumpDir.Path("dump0.dmp") + ": skipped, already 2 dumps\n");
  EXPECT_EQ(zip.back().name, "minidumps.txt");
}

TEST_F(DiagnosticsTest, DumpNotes) {
  const Time t = *ParseRFC3339("2026-01-31T07:00:00Z");
  struct Case {
    std::string name;
    int64_t size;
    std::chrono::seconds offset;  // modification time relative to the crash
    bool ownDumpExists;
    std::string want;  // with %D for the dump directory and %O for the crash's own dump path
  };
  const Case cases[] = {
      {"too large", 5 << 20, -std::chrono::seconds(60), false, "%D/big.dmp: skipped, 5242880 bytes (limit 4194304)\n"},
      {"31 minutes before", 10, -std::chrono::seconds(31 * 60), true, "%O: added as minidump/own.dmp\n"},
      {"one minute after", 10, std::chrono::seconds(60), false, "%O: not readable: "},
  };
  for (const Case& c : cases) {
    TempDir dumps;
    TempDir own;
    logDir.WriteText("last-bugcheck.json", "");
    dumps.WriteText("big.dmp", std::string(static_cast<size_t>(c.size), 'd'));
    SetModified(dumps.Path("big.dmp"), t.Add(c.offset));
    if (c.ownDumpExists) own.WriteText("own.dmp", "own");
    Crashes({{t, own.Path("own.dmp")}, {t.Add(-std::chrono::seconds(1)), own.Path("own.dmp")}});
    if (!logs) Open();
    auto bytes = BuildDiagnosticsWith(logs.get(), dumps.path());
    ASSERT_TRUE(bytes) << c.name;
    const auto zip = ReadZip(*bytes);
    const ZipEntry* notes = Find(zip, "minidumps.txt");
    ASSERT_NE(notes, nullptr) << c.name;
    std::string want = c.want;
    if (auto at = want.find("%D"); at != std::string::npos) want.replace(at, 2, dumps.path());
    if (auto at = want.find("%O"); at != std::string::npos) want.replace(at, 2, own.Path("own.dmp"));
    // Two crashes naming the same dump: handled and noted once.
    EXPECT_EQ(notes->data.substr(0, want.size()), want) << c.name;
    EXPECT_EQ(std::count(notes->data.begin(), notes->data.end(), '\n'), 1) << c.name << notes->data;
  }
}

}  // namespace
}  // namespace quillomar::telemetry
