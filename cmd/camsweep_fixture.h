// The command's end-to-end fixture: a recording tree, stand-in tools that answer from files,
// and the calls they were given.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>

#include "testsupport/e2e.h"
#include "testsupport/testsupport.h"

namespace camsweep::cli {

using namespace e2e;

// identify prints the size (30x30, or what answers/NAME.size says) after the path it was
// given; compare prints the count in answers/NAME for the pair's first chunk, 0 when there
// is none. Both note their arguments in the calls file. Built-ins only: PATH holds just them.
inline constexpr const char* kIdentify = R"(echo "identify $*" >> "$CALLS"
n=${1##*/}; size=30x30
if [ -f "$ANSWERS/$n.size" ]; then read -r size < "$ANSWERS/$n.size"; fi
echo "$1 PNG $size $size+0+0 8-bit sRGB 1.2KB 0.000u 0:00.000")";
inline constexpr const char* kCompare = R"(echo "compare $*" >> "$CALLS"
n=${5##*/}; count=0
if [ -f "$ANSWERS/$n" ]; then read -r count < "$ANSWERS/$n"; fi
printf '%s' "$count" >&2
exit 1)";

class CamsweepTest : public ::testing::Test {
 public:
  void SetUp() override {
    root = t / "record";
    tools = t / "bin";
    answers = t / "answers";
    calls = t / "calls";
    testsupport::makeDirs(root);
    testsupport::makeDirs(answers);
    writeScript(tools, "identify", kIdentify);
    writeScript(tools, "compare", kCompare);
  }

  // A chunk with the given modification time (seconds, nanoseconds since the epoch).
  void chunk(const std::string& rel, long long sec = 1'000'000, long nsec = 0) {
    writeFile(root + "/" + rel, "chunk " + rel);
    setMtime(root + "/" + rel, sec, nsec);
  }
  // The pair starting at chunk NAME shows movement.
  void moving(const std::string& name, const std::string& count = "99") {
    writeFile(answers + "/" + name, count + "\n");
  }

  PassResult run(V args, const std::string& cwd = "") {
    return testsupport::runPass(args, {"PATH=" + tools, "CALLS=" + calls, "ANSWERS=" + answers},
                                cwd);
  }

  V callLines() { return testsupport::lines(readFile(calls)); }

  // The files of both trees, relative to the test folder.
  V trees() {
    V out;
    for (const char* top : {"record", "movement"}) {
      for (const auto& f : listTree(t / top)) out.push_back(std::string(top) + "/" + f);
    }
    return out;
  }

  TempDir t;
  std::string root, tools, answers, calls;
};

}  // namespace camsweep::cli
