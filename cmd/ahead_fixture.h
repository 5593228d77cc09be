// The fixture of the tests run ahead (CAMSWEEP_AHEAD): stand-in tools that note how many run at
// once, cameras of still or moving chunks, and passes run until one logs nothing.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fd.h"
#include "testsupport/e2e.h"
#include "testsupport/testsupport.h"

namespace camsweep {

using namespace e2e;

class AheadTest : public ::testing::Test {
 public:
  void SetUp() override {
    tools = t / "bin";
    testsupport::makeDirs(t / "running");
    // identify notes how many of its kind run at once (the highest in "most"), and takes a
    // moment, so that tests run side by side are seen to; compare reports every pixel changed
    // when the two files differ.
    const std::string running = t / "running", most = t / "most";
    testsupport::writeScript(tools, "identify",
                             "/bin/mkdir '" + running +
                                 "/'$$\n"
                                 "n=$(/usr/bin/ls '" +
                                 running +
                                 "' | /usr/bin/wc -l)\n"
                                 "m=$(/usr/bin/cat '" +
                                 most +
                                 "' 2>/dev/null)\n"
                                 "if [ \"$n\" -gt \"${m:-0}\" ] 2>/dev/null; then\n"
                                 "  echo \"$n\" > '" +
                                 most + ".'$$ && /usr/bin/mv '" + most + ".'$$ '" + most +
                                 "'\n"
                                 "fi\n"
                                 "${HOOK:+eval \"$HOOK\"}\n"
                                 "/bin/sleep 0.05\n/bin/rmdir '" +
                                 running +
                                 "/'$$\n"
                                 "echo \"$1 JPEG 30x30 30x30+0+0\"");
    testsupport::writeScript(
        tools, "compare",
        "if /usr/bin/cmp -s \"$5\" \"$6\"; then printf 0 >&2; else printf 900 >&2; fi\nexit 1");
  }
  // A camera of `n` chunks 10 s apart; those in `moving` differ from the rest.
  void camera(const std::string& cam, int n, std::vector<int> moving) {
    for (int i = 1; i <= n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/c%02d.jpg", i);
      const bool m = std::find(moving.begin(), moving.end(), i) != moving.end();
      writeFile(t / ("record/" + cam + name), m ? "moving " + std::to_string(i) : "still");
      setMtime(t / ("record/" + cam + name), 1'000'000 + 10LL * i);
    }
  }
  // Runs passes until one logs nothing; the log of them all.
  std::vector<std::string> passes(const std::vector<std::string>& env) {
    std::vector<std::string> log;
    for (int i = 0; i < 100; ++i) {
      std::vector<std::string> e = {"PATH=" + tools, "CAMSWEEP_WINDOWS=" + (t / "windows")};
      e.insert(e.end(), env.begin(), env.end());
      auto got = testsupport::runPass({"record"}, e, t.path);
      EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
      if (got.messages.empty()) break;
      log.insert(log.end(), got.messages.begin(), got.messages.end());
    }
    return log;
  }
  std::vector<std::string> trees() {
    std::vector<std::string> out;
    for (const char* top : {"record", "movement"}) {
      for (const auto& f : listTree(t / top)) out.push_back(std::string(top) + "/" + f);
    }
    return out;
  }
  void reset() {
    for (const char* d : {"record", "movement", "windows", "most"}) testsupport::removeTree(t / d);
  }
  // The first 5 bytes of `path` mapped for writing, shared, their page dirty already, so that
  // a write through the mapping moves neither of the file's times; its modification time put
  // back to `sec`. Unmapped at the test's end.
  char* dirtyMapping(const std::string& path, long long sec) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << path;
    void* m = ::mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap " + path);
    mapped.push_back(m);
    auto* bytes = static_cast<char*>(m);
    // The page dirty from here on (volatile: a write of the same byte is still made).
    *static_cast<volatile char*>(bytes) = bytes[0];
    setMtime(path, sec);
    return bytes;
  }
  void TearDown() override {
    for (void* m : mapped) EXPECT_EQ(::munmap(m, kMapped), 0);
  }
  static constexpr size_t kMapped = 5;
  std::vector<void*> mapped;

  TempDir t;
  std::string tools;
};

}  // namespace camsweep
