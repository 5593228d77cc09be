// The comparison engine in a pass (CAMSWEEP_ENGINE): with the real ImageMagick, the passes with
// the workers leave the trees, the log and every failure report as the passes with the tools
// alone do; the workers judge what they can, and the tools what they cannot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport/e2e.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using namespace e2e;

// A chunk of a case: made by convert from `made` (its arguments before the output), or, with
// `made` empty, `bytes` itself; `cut` keeps only the first half of what convert made.
struct Chunk {
  std::string name;
  V made;
  std::string bytes;
  bool cut = false;
};

struct Case {
  const char* title;
  std::vector<Chunk> chunks;
  bool workersJudgeAll;  // no tool runs with the engine
};

const V kGrey = {"-size", "64x48", "xc:gray50"};
const V kHalfWhite = {"-size", "64x48", "xc:gray50",          "-fill",
                      "white", "-draw", "rectangle 0,0 31,47"};

Chunk made(const std::string& name, const V& args) {
  return Chunk{.name = name, .made = args, .bytes = "", .cut = false};
}
Chunk cutOff(const std::string& name, const V& args) {
  return Chunk{.name = name, .made = args, .bytes = "", .cut = true};
}
Chunk written(const std::string& name, const std::string& bytes) {
  return Chunk{.name = name, .made = {}, .bytes = bytes, .cut = false};
}

std::vector<Case> cases() {
  const V cmyk = {"-size", "64x48", "xc:gray50", "-colorspace", "CMYK"};
  const V larger = {"-size", "80x60", "xc:gray50"};
  return {
      {"still pairs",
       {made("c1.jpg", kGrey), made("c2.jpg", kGrey), made("c3.jpg", kGrey), made("c4.jpg", kGrey)},
       true},
      {"movement",
       {made("c1.jpg", kGrey), made("c2.jpg", kHalfWhite), made("c3.jpg", kGrey),
        made("c4.jpg", kGrey)},
       true},
      {"a damaged chunk",
       {made("c1.jpg", kGrey), cutOff("c2.jpg", kHalfWhite), made("c3.jpg", kGrey)},
       false},
      {"CMYK against sRGB",
       {made("c1.jpg", kGrey), made("c2.jpg", cmyk), made("c3.jpg", kGrey)},
       false},
      {"different sizes",
       {made("c1.png", kGrey), made("c2.png", larger), made("c3.png", kGrey)},
       true},
      {"a name with a colon",
       {made("a:1.jpg", kGrey), made("a:2.jpg", kHalfWhite), made("a:3.jpg", kGrey)},
       false},
      {"a decompression bomb",
       {made("c1.png", kGrey), written("c2.png", testsupport::declaredPng(100000, 100000)),
        made("c3.png", kGrey), made("c4.png", kGrey)},
       false},
  };
}

// What the passes over one tree did: each pass's status, log and report, and the trees after.
struct Outcome {
  std::vector<int> status;
  std::vector<V> logs;
  V reports;
  V tree;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/convert", X_OK) != 0 || access("/usr/bin/compare", X_OK) != 0) {
      GTEST_SKIP() << "ImageMagick is not installed (scripts/test installs it)";
    }
  }

  // The camera "cam" of `c` in `dir`'s recording tree, its chunks ten minutes apart.
  static void makeCamera(const std::string& dir, const Case& c) {
    long long at = 1'000'000;
    for (const Chunk& k : c.chunks) {
      const std::string path = dir + "/record/cam/" + k.name;
      testsupport::makeDirs(dir + "/record/cam");
      if (k.made.empty()) {
        writeFile(path, k.bytes);
      } else {
        V argv{"/usr/bin/convert"};
        argv.insert(argv.end(), k.made.begin(), k.made.end());
        argv.push_back(path);
        auto made = testsupport::runProcess(argv);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        if (k.cut) {
          const std::string whole = readFile(path);
          writeFile(path, whole.substr(0, whole.size() / 2));
        }
      }
      setMtime(path, at += 600);
    }
  }

  // Passes over `dir`'s tree, with the tests run ahead and `env`, until one logs nothing or
  // fails; identify and compare are the machine's, each run of them noted in `dir`/tools.log.
  static Outcome passes(const std::string& dir, const V& env) {
    writeScript(dir + "/bin", "identify",
                "echo identify >> '" + dir + "/tools.log'\nexec /usr/bin/identify \"$@\"");
    writeScript(dir + "/bin", "compare",
                "echo compare >> '" + dir + "/tools.log'\nexec /usr/bin/compare \"$@\"");
    Outcome o;
    for (int i = 0; i < 10; ++i) {
      V e = {"PATH=" + dir + "/bin:/usr/bin:/bin", "CAMSWEEP_WINDOWS=", "CAMSWEEP_AHEAD=2"};
      e.insert(e.end(), env.begin(), env.end());
      auto got = testsupport::runPass({"record"}, e, dir);
      o.status.push_back(got.proc.exitCode);
      o.logs.push_back(got.messages);
      o.reports.push_back(got.report);
      if (got.messages.empty() || got.proc.exitCode != 0) break;
    }
    o.tree = listTree(dir);
    std::erase_if(o.tree, [](const std::string& p) {
      return !p.starts_with("record/") && !p.starts_with("movement/");
    });
    return o;
  }
};

TEST_F(EngineTest, TheWorkersLeaveWhatTheToolsLeave) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.title);
    TempDir tools, engine;
    makeCamera(tools.path, c);
    if (HasFatalFailure()) return;
    ASSERT_EQ(testsupport::runProcess({"/bin/cp", "-a", tools / "record", engine.path}).exitCode,
              0);
    const Outcome byTools = passes(tools.path, {});
    const Outcome byEngine = passes(engine.path, {"CAMSWEEP_ENGINE=" CAMSWEEP_ENGINE_BIN});
    EXPECT_EQ(byEngine.status, byTools.status);
    EXPECT_EQ(byEngine.logs, byTools.logs);
    EXPECT_EQ(byEngine.reports, byTools.reports);
    EXPECT_EQ(byEngine.tree, byTools.tree);
    // The workers judged every pair they could, and only the tools' runs of the others are left.
    EXPECT_EQ(exists(engine / "tools.log"), !c.workersJudgeAll) << readFile(engine / "tools.log");
    EXPECT_TRUE(exists(tools / "tools.log"));
  }
}

}  // namespace
}  // namespace camsweep
