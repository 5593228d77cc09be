// End-to-end tests with the real identify and compare, on frames made with convert.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "testsupport/e2e.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using namespace e2e;

bool onPath(const std::string& tool) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

class ImageMagickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onPath("identify") || !onPath("compare") || !onPath("convert")) {
      GTEST_SKIP() << "ImageMagick is not installed (scripts/test installs it)";
    }
    root = t / "record";
  }

  // Makes a W x H frame at record/REL: black, with the first `whiteColumns` columns white.
  void frame(const std::string& rel, int w, int h, int whiteColumns, long long mtime) {
    std::string path = root + "/" + rel;
    testsupport::makeDirs(path.substr(0, path.rfind('/')));
    V argv{"/usr/bin/convert", "-size", std::to_string(w) + "x" + std::to_string(h), "xc:black"};
    if (whiteColumns > 0) {
      argv.insert(argv.end(), {"-fill", "white", "-draw",
                               "rectangle 0,0 " + std::to_string(whiteColumns - 1) + "," +
                                   std::to_string(h - 1)});
    }
    argv.push_back(path);
    auto p = testsupport::runProcess(argv);
    ASSERT_EQ(p.exitCode, 0) << p.err;
    setMtime(path, mtime);
  }

  PassResult pass() { return testsupport::runPass({"record"}, {"PATH=/usr/bin:/bin"}, t.path); }
  // The record's failed line of a pass over the tree, without its text (the report's first
  // line): "failed KIND STEP FILE [FAULT]", tab-separated.
  std::string recordedFailure() {
    auto got = testsupport::runProcess(
        {"/bin/sh", "-c", "exec \"$0\" \"$1\" 3>\"$2\"", CAMSWEEP_BIN, root, t / "rec"},
        {"PATH=/usr/bin:/bin", "CAMSWEEP_RECORD_FD=3"});
    for (std::string line : testsupport::lines(testsupport::readFile(t / "rec"))) {
      if (!line.starts_with("failed\t")) continue;
      size_t text = 0;
      for (int field = 0; field < 4; ++field) text = line.find('\t', text) + 1;
      const size_t end = line.find('\t', text);
      return line.erase(text - 1, end == std::string::npos ? std::string::npos : end - text + 1);
    }
    return "none: " + got.err;
  }

  TempDir t;
  std::string root;
};

TEST_F(ImageMagickTest, ElevenPercentIsMovementTenIsNot) {
  // 11 of 100 columns change between t1 and t2: movement. t2 to t3 changes nothing, and t2
  // is dated outside t1's window: deleted.
  frame("Front Door/t1.png", 100, 100, 0, 1000);
  frame("Front Door/t2.png", 100, 100, 11, 5000);
  frame("Front Door/t3.png", 100, 100, 11, 5000);
  frame("Front Door/t4.png", 100, 100, 0, 5000);
  PassResult got = pass();
  EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
  EXPECT_EQ(got.messages, (V{"moving record/Front Door/t1.png to movement/Front Door/t1.png",
                             "deleting record/Front Door/t2.png"}));
  EXPECT_TRUE(exists(t / "movement/Front Door/t1.png"));

  // 10 of 100 columns: exactly 10 %, no movement.
  testsupport::removeTree(root);
  frame("yard/t1.png", 100, 100, 0, 1000);
  frame("yard/t2.png", 100, 100, 10, 1000);
  frame("yard/t3.png", 100, 100, 10, 1000);
  got = pass();
  EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
  EXPECT_EQ(got.messages, (V{"deleting record/yard/t1.png"}));
}

TEST_F(ImageMagickTest, AFullyChangedFullHdPairCountsInExponentForm) {
  frame("cam/t1.jpg", 1920, 1080, 0, 1000);
  frame("cam/t2.jpg", 1920, 1080, 1920, 1000);
  frame("cam/t3.jpg", 1920, 1080, 1920, 1000);
  // What compare prints for the pair: 2073600 changed pixels, in exponent form.
  auto direct = testsupport::runProcess({"/usr/bin/compare", "-metric", "AE", "-fuzz", "15%",
                                         root + "/cam/t1.jpg", root + "/cam/t2.jpg", "/dev/null"});
  EXPECT_EQ(direct.err, "2.0736e+06");
  PassResult got = pass();
  EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
  EXPECT_EQ(got.messages, (V{"moving record/cam/t1.jpg to movement/cam/t1.jpg"}));
}

TEST_F(ImageMagickTest, EmptyAndTruncatedChunksStopThePassWithAReport) {
  frame("cam/t2.jpg", 1920, 1080, 0, 1000);
  frame("cam/t3.jpg", 1920, 1080, 0, 1000);
  testsupport::writeFile(root + "/cam/t1.jpg", "");
  // identify cannot read an empty file at all.
  PassResult got = pass();
  EXPECT_EQ(got.proc.exitCode, 2);
  EXPECT_EQ(got.report.rfind("failed to identify record/cam/t1.jpg: (exit status 1) ", 0), 0u)
      << got.report;
  EXPECT_NE(got.report.find("insufficient image data"), std::string::npos) << got.report;
  // The words say what ails the file: no image at all.
  EXPECT_EQ(recordedFailure(), "failed\tcontent\tidentify\t" + root + "/cam/t1.jpg\tnot-image");

  // A truncated JPEG still has its size, but compare's warnings follow its count, so the count
  // cannot be read.
  std::string whole = testsupport::readFile(root + "/cam/t2.jpg");
  testsupport::writeFile(root + "/cam/t1.jpg", whole.substr(0, 300));
  setMtime(root + "/cam/t1.jpg", 1000);
  got = pass();
  EXPECT_EQ(got.proc.exitCode, 2);
  EXPECT_EQ(got.report.rfind("expected end of string, found ", 0), 0u) << got.report;
  // compare's warnings say the image was cut off.
  EXPECT_EQ(recordedFailure(), "failed\tcontent\tcount\t" + root + "/cam/t1.jpg\tcut-off");
  EXPECT_TRUE(exists(root + "/cam/t1.jpg"));
  EXPECT_EQ(listTree(t / "movement"), V{});
}

// A 64x48 PNG truncated to some GiB takes a few KiB on disk and the tools read it whole: a pass
// with the service's opt-in refuses it, as chunk or successor, before the tools run on it (none
// run ahead either; no copy of GiBs of holes), and names the file; the plain pass judges it as
// ever (here: a still, deleted).
TEST_F(ImageMagickTest, ASparseUploadIsRefusedBeforeTheTools) {
  // The tools, noted as they start, then the real ones.
  const std::string bin = t / "bin";
  for (const char* tool : {"identify", "compare"}) {
    testsupport::writeScript(bin, tool,
                             "echo " + std::string(tool) + " \"$@\" >> '" + (t / "tools") +
                                 "'\nexec /usr/bin/" + tool + " \"$@\"");
  }
  const struct {
    const char* name;
    const char* sparse;  // the chunk truncated
    const char* size;    // to this size
    std::string largest;
    const char* ahead;
    std::string report;  // "": none, the pass ends well
    V messages;
  } cases[] = {
      {"a chunk mostly holes",
       "c1.png",
       "512M",
       "1073741824",
       "0",
       "read record/cam/c1.png: sparse: ",
       {}},
      {"a successor mostly holes",
       "c2.png",
       "512M",
       "0",
       "0",
       "read record/cam/c2.png: sparse: ",
       {}},
      {"a chunk beyond the largest",
       "c1.png",
       "4G",
       "1073741824",
       "0",
       "read record/cam/c1.png: larger than the largest chunk (1073741824 bytes)",
       {}},
      {"a chunk ahead mostly holes, tests run ahead",
       "c3.png",
       "512M",
       "1073741824",
       "4",
       "read record/cam/c3.png: sparse: ",
       {"deleting record/cam/c1.png"}},
      {"the plain pass", "c1.png", "4G", "", "0", "", {"deleting record/cam/c1.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::removeTree(root);
    testsupport::removeTree(t / "tools");
    for (int i = 1; i <= 4; ++i) frame("cam/c" + std::to_string(i) + ".png", 64, 48, 0, 1000 + i);
    const std::string sparse = root + "/cam/" + c.sparse;
    ASSERT_EQ(testsupport::runProcess({"/usr/bin/truncate", "-s", c.size, sparse}).exitCode, 0);
    setMtime(sparse, 1000);
    std::vector<std::string> env = {"PATH=" + bin + ":/usr/bin:/bin",
                                    std::string("CAMSWEEP_AHEAD=") + c.ahead};
    if (!c.largest.empty()) env.push_back("CAMSWEEP_LARGEST=" + c.largest);
    PassResult got = testsupport::runPass({"record"}, env, t.path);
    EXPECT_EQ(got.messages, c.messages);
    EXPECT_EQ(listTree(t / "movement"), V{});
    if (c.report.empty()) {
      EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
      EXPECT_FALSE(exists(sparse));
      continue;
    }
    EXPECT_EQ(got.proc.exitCode, 2);
    EXPECT_EQ(got.report.rfind(c.report, 0), 0u) << got.report;
    const std::string ran = exists(t / "tools") ? testsupport::readFile(t / "tools") : "";
    EXPECT_EQ(ran.find(c.sparse), std::string::npos) << "a tool ran on it: " << ran;
    EXPECT_TRUE(exists(sparse));
  }
}

TEST_F(ImageMagickTest, NamesThatLookLikeOptionsListsOrFormats) {
  // In byte order: "-1 a.png", "4.png", "@2\nb.png", "png:3.png" (the newest). Black, white,
  // black: both pairs show movement.
  frame("cam/-1 a.png", 100, 100, 0, 1000);
  frame("cam/4.png", 100, 100, 100, 1000);
  frame("cam/@2\nb.png", 100, 100, 0, 1000);
  frame("cam/png:3.png", 100, 100, 0, 1000);
  auto p = testsupport::runProcess({CAMSWEEP_BIN, "record"}, {"PATH=/usr/bin:/bin"}, t.path);
  EXPECT_EQ(p.exitCode, 0) << p.err;
  EXPECT_EQ(listTree(t / "movement"), (V{"cam/-1 a.png", "cam/4.png"}));

  // From inside the root a path begins with the camera's name, here a format prefix.
  frame("png:cam/t1.png", 100, 100, 0, 1000);
  frame("png:cam/t2.png", 100, 100, 0, 1000);
  frame("png:cam/t3.png", 100, 100, 0, 1000);
  testsupport::removeTree(root + "/cam");
  PassResult got = testsupport::runPass({"."}, {"PATH=/usr/bin:/bin"}, root);
  EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
  EXPECT_EQ(got.messages, (V{"deleting png:cam/t1.png"}));
}

// For a format that ImageMagick writes through a delegate (video, here with a stand-in
// ffmpeg), compare writes its difference image to a temporary file and renames it onto the
// output path. The pass runs in a mount namespace of its own with a /dev of its own, so that
// the null device it checks is its own, never the machine's.
TEST_F(ImageMagickTest, TheDifferenceImageReplacesNoFile) {
  if (!testsupport::isRoot() || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare for a private /dev";
  }
  frame("cam/frame.pam", 64, 64, 0, 1000);
  const std::string pam = t / "frame.pam";
  ASSERT_EQ(rename((root + "/cam/frame.pam").c_str(), pam.c_str()), 0);
  for (const char* n : {"cam/t1.mp4", "cam/t2.mp4", "cam/t3.mp4"}) {
    testsupport::writeFile(root + "/" + n, "not really a video");
    setMtime(root + "/" + n, 1000);
  }
  // Decoding hands back the prepared frame; encoding writes a few bytes.
  testsupport::writeScript(t / "bin", "ffmpeg",
                           "for last; do :; done\n"
                           "case \" $* \" in *\" pam \"*) cat '" +
                               pam +
                               "' > \"$last\" ;;\n"
                               "  *) echo encoded > \"$last\" ;; esac");
  const std::string script =
      "mount --make-rprivate / && mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 || "
      "exit 99\n\"$0\" record; echo \"status $?\"\n"
      "if [ -c /dev/null ]; then echo 'null device kept'; else echo 'null device replaced'; fi";
  auto got =
      testsupport::runProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, CAMSWEEP_BIN},
                              {"PATH=" + (t / "bin") + ":/usr/bin:/bin", "TZ=UTC0"}, t.path);
  if (got.exitCode == 99) GTEST_SKIP() << "cannot make a private /dev here: " << got.err;
  EXPECT_NE(got.out.find("null device kept"), std::string::npos) << got.out << got.err;
  EXPECT_NE(got.out.find("status 0"), std::string::npos) << got.out << got.err;
}

}  // namespace
}  // namespace camsweep
