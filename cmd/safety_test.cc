// Footage safety, end to end: whatever the trees hold and whatever runs beside a pass, no
// chunk is lost, nothing outside the trees is written or removed, and nothing hangs.
#include "cmd/safety_fixture.h"

namespace camsweep {
namespace {

using namespace e2e;
using safety::SafetyTest;
using Clock = std::chrono::steady_clock;

// The chunk's destination is the chunk itself, or no regular file: the move fails after its
// line and before anything is changed, and nothing outside the trees is written.
TEST_F(SafetyTest, DestinationsThatAreNotANewCopy) {
  const std::string moving = "moving record/cam/t1.jpg to movement/cam/t1.jpg";
  const struct {
    const char* name;
    std::function<bool(SafetyTest&)> setup;  // false: cannot be built here
    const char* report;                      // "" for success
  } cases[] = {
      {"a hard link of the chunk",
       [](SafetyTest& c) {
         testsupport::makeDirs(c.t / "movement/cam");
         return link((c.t / "record/cam/t1.jpg").c_str(), (c.t / "movement/cam/t1.jpg").c_str()) ==
                0;
       },
       "would overwrite original record/cam/t1.jpg"},
      {"a movement tree linked to the recording tree",
       [](SafetyTest& c) { return symlink("record", (c.t / "movement").c_str()) == 0; },
       "would overwrite original record/cam/t1.jpg"},
      {"a movement tree that is a bind mount of the recording tree",
       [](SafetyTest& c) {
         testsupport::makeDirs(c.t / "movement");
         return testsupport::isRoot() && mount((c.t / "record").c_str(), (c.t / "movement").c_str(),
                                               nullptr, MS_BIND, nullptr) == 0;
       },
       "would overwrite original record/cam/t1.jpg"},
      {"a link to a file outside both trees",
       [](SafetyTest& c) {
         writeFile(c.t / "outside.txt", "not footage");
         testsupport::makeDirs(c.t / "movement/cam");
         return symlink("../../outside.txt", (c.t / "movement/cam/t1.jpg").c_str()) == 0;
       },
       "open movement/cam/t1.jpg: too many levels of symbolic links"},
      {"a pipe",
       [](SafetyTest& c) {
         testsupport::makeDirs(c.t / "movement/cam");
         return mkfifo((c.t / "movement/cam/t1.jpg").c_str(), 0644) == 0;
       },
       "open movement/cam/t1.jpg: not a regular file"},
      {"a folder",
       [](SafetyTest& c) {
         testsupport::makeDirs(c.t / "movement/cam/t1.jpg");
         return true;
       },
       "open movement/cam/t1.jpg: is a directory"},
      {"a movement camera folder linked into the recording tree",
       [](SafetyTest& c) {
         c.chunks("cam2", 1);
         testsupport::makeDirs(c.t / "movement");
         return symlink("../record/cam2", (c.t / "movement/cam").c_str()) == 0;
       },
       "would move record/cam/t1.jpg into the recording tree record"},
      {"a linked camera folder higher up keeps working",
       [](SafetyTest& c) {
         testsupport::makeDirs(c.t / "elsewhere/cam");
         testsupport::makeDirs(c.t / "movement");
         return symlink("../elsewhere/cam", (c.t / "movement/cam").c_str()) == 0;
       },
       ""},
  };
  const bool privateMounts = testsupport::enterPrivateMounts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!privateMounts && std::string(c.name).find("bind") != std::string::npos) continue;
    umount2((t / "movement").c_str(), MNT_DETACH);
    for (const char* d : {"record", "movement", "elsewhere", "outside.txt"}) {
      testsupport::removeTree(t / d);
      unlink((t / d).c_str());
    }
    chunks("cam", 4);
    if (!c.setup(*this)) {
      std::printf("skipped case %s: cannot be set up here\n", c.name);
      continue;
    }
    PassResult got = pass();
    umount2((t / "movement").c_str(), MNT_DETACH);
    if (*c.report == 0) {
      EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
      EXPECT_EQ(readFile(t / "elsewhere/cam/t1.jpg"), "chunk cam/t1.jpg");
      EXPECT_FALSE(exists(t / "record/cam/t1.jpg"));
      continue;
    }
    EXPECT_EQ(got.proc.exitCode, 2);
    EXPECT_EQ(got.messages, (V{moving}));
    EXPECT_EQ(got.report, c.report);
    EXPECT_EQ(readFile(t / "record/cam/t1.jpg"), "chunk cam/t1.jpg");
    if (exists(t / "record/cam2")) {
      EXPECT_EQ(listTree(t / "record/cam2"), V{"t1.jpg"}) << "a file made in the recording tree";
    }
    if (exists(t / "outside.txt")) {
      EXPECT_EQ(readFile(t / "outside.txt"), "not footage");
    }
  }
}

// Chunks and successors that are no regular file fail the pass at once, before the tools
// run, instead of blocking the pass or copying without end; the command runs under a
// file-size limit so that a fault cannot fill the disk. Folders are left to the tools.
TEST_F(SafetyTest, ChunksThatAreNotRegularFilesUnderAFileSizeLimit) {
  const struct {
    const char* name;
    const char* chunk;  // the chunk replaced
    std::function<void(const std::string&)> setup;
    const char* report;
  } cases[] = {
      {"a pipe", "t1.jpg", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "read record/cam/t1.jpg: not a regular file"},
      {"a pipe as the successor", "t2.jpg",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "read record/cam/t2.jpg: not a regular file"},
      {"a link to /dev/zero", "t1.jpg",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "read record/cam/t1.jpg: not a regular file"},
      {"a link to /dev/null as the successor", "t2.jpg",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); },
       "read record/cam/t2.jpg: not a regular file"},
      {"a link to a folder", "t1.jpg",
       [this](const std::string& p) {
         testsupport::makeDirs(t / "elsewhere");
         ASSERT_EQ(symlink("../../elsewhere", p.c_str()), 0);
       },
       "read record/cam/t1.jpg: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::removeTree(t / "record");
    testsupport::removeTree(t / "movement");
    chunks("cam", 4);
    const std::string replaced = t / (std::string("record/cam/") + c.chunk);
    unlink(replaced.c_str());
    c.setup(replaced);
    auto start = Clock::now();
    auto got = testsupport::runProcess(
        {"/usr/bin/prlimit", "--fsize=1048576", "--", CAMSWEEP_BIN, "record"}, env(), t.path);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60)) << "the pass hung";
    EXPECT_EQ(got.termSignal, 0) << "ended by a signal (SIGXFSZ: copied without end)";
    EXPECT_EQ(got.exitCode, 2) << got.err;
    if (std::string(c.report).find("directory") != std::string::npos) {
      // The tools judged the folder; the move then refused it.
      EXPECT_NE(got.err.find("\npanic: " + std::string(c.report) + "\n"), std::string::npos)
          << got.err;
    } else {
      EXPECT_EQ(got.err.rfind("panic: " + std::string(c.report) + "\n", 0), 0u) << got.err;
      EXPECT_FALSE(exists(calls)) << "a tool ran";
    }
    EXPECT_EQ(listTree(t / "movement"), V{});
    unlink(calls.c_str());
  }
}

// A root whose path holds no "record" and a camera name that does: the move would land in
// the root itself and be walked, and deleted, as recordings by later passes.
TEST_F(SafetyTest, SavedFootageIsNeverPutInsideTheRecordingTree) {
  for (const char* n : {"record-front/c0.jpg", "record-front/c1.jpg", "record-front/c2.jpg"}) {
    writeFile(t / (std::string("cams/") + n), "frame");
  }
  PassResult got = pass({}, "cams");
  EXPECT_EQ(got.proc.exitCode, 2);
  EXPECT_EQ(got.messages, V{});
  EXPECT_EQ(got.report, "would move cams/record-front/c0.jpg into the recording tree cams");
  EXPECT_EQ(listTree(t / "cams"),
            (V{"record-front/c0.jpg", "record-front/c1.jpg", "record-front/c2.jpg"}));
}

// A chunk that an uploader names as a move's temporary is never moved: saved under that name,
// the next move into its movement folder would take it for a temporary a killed move left, and
// remove it. It stays whole where it is, and the walk goes on without it.
TEST_F(SafetyTest, AChunkNamedAsAMovesTemporaryIsNeverSaved) {
  const std::string named = ".t0.camsweep-AbCd12";
  writeFile(t / ("record/cam/" + named), "chunk named as a temporary");
  chunks("cam", 3);
  PassResult first = pass();
  EXPECT_EQ(first.proc.exitCode, 0) << first.proc.err;
  writeFile(t / "record/cam/t4.jpg", "chunk cam/t4.jpg");
  PassResult second = pass();
  EXPECT_EQ(second.proc.exitCode, 0) << second.proc.err;
  const bool recorded = testsupport::exists(t / ("record/cam/" + named));
  const bool saved = testsupport::exists(t / ("movement/cam/" + named));
  ASSERT_TRUE(recorded || saved) << "the chunk is in neither tree";
  EXPECT_EQ(readFile(t / ((recorded ? "record/cam/" : "movement/cam/") + named)),
            "chunk named as a temporary");
  EXPECT_EQ(listTree(t / "movement/cam"), (V{"t1.jpg", "t2.jpg"}));
}

// A camera folder swapped for a link to another folder in the middle of the walk: the tools
// may read through the link, but every status read, move and removal stays in the folder the
// walk opened, and nothing of the other folder is touched.
TEST_F(SafetyTest, ACameraFolderSwappedForALinkMidWalk) {
  const char* swap = "/bin/mv record/cam hidden-cam && /bin/ln -s ../outside record/cam";
  for (const char* count : {"0", "99"}) {
    SCOPED_TRACE(std::string("COUNT=") + count);
    for (const char* d : {"record", "movement", "outside", "hidden-cam"})
      testsupport::removeTree(t / d);
    unlink(calls.c_str());
    unlink((calls + ".hooked").c_str());
    chunks("cam", 4);
    for (const char* n : {"t1.jpg", "t2.jpg", "t3.jpg", "t4.jpg"}) {
      writeFile(t / (std::string("outside/") + n), "outside");
    }
    PassResult got = pass({std::string("COUNT=") + count, std::string("HOOK=") + swap});
    EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
    EXPECT_EQ(listTree(t / "outside"), (V{"t1.jpg", "t2.jpg", "t3.jpg", "t4.jpg"}));
    for (const char* n : {"t1.jpg", "t2.jpg", "t3.jpg", "t4.jpg"}) {
      EXPECT_EQ(readFile(t / (std::string("outside/") + n)), "outside") << n;
    }
    if (std::string(count) == "0") {
      EXPECT_EQ(got.messages, (V{"deleting record/cam/t1.jpg"}));
      EXPECT_EQ(listTree(t / "hidden-cam"), (V{"t2.jpg", "t3.jpg", "t4.jpg"}));
    } else {
      EXPECT_EQ(listTree(t / "hidden-cam"), (V{"t3.jpg", "t4.jpg"}));
      EXPECT_EQ(readFile(t / "movement/cam/t1.jpg"), "chunk cam/t1.jpg");
      EXPECT_EQ(readFile(t / "movement/cam/t2.jpg"), "chunk cam/t2.jpg");
    }
  }
}

// A confined pass, as camsweep-loop runs them, over camera `cam`, whose folder is swapped in
// its first test (of t1, which shows movement) for one that holds another camera's chunks of
// the same names: the pass copies, deletes and saves nothing but what it judged, and under its
// own camera's name. Every chunk stays whole, in the recording tree or under its own camera in
// the movement tree, and no chunk of `other` is saved as `cam`'s.
TEST_F(SafetyTest, ACameraFolderSwappedMidWalkInAConfinedPass) {
  const std::string exchange = CAMSWEEP_EXCHANGE_BIN;
  const std::vector<std::pair<const char*, std::string>> swaps = {
      {"exchanged with another camera's folder", exchange + " record/cam record/other"},
      {"renamed away and a link to another camera put in its place",
       "/bin/mv record/cam record/cam.old && /bin/ln -s other record/cam"},
      {"renamed away and a new folder made with another camera's chunk",
       "/bin/mv record/cam record/cam.old && /bin/mkdir record/cam && "
       "/bin/cp record/other/t1.jpg record/cam/"},
  };
  for (const auto& [what, swap] : swaps) {
    SCOPED_TRACE(what);
    for (const char* d : {"record", "movement"}) testsupport::removeTree(t / d);
    unlink(calls.c_str());
    unlink((calls + ".hooked").c_str());
    unlink((calls + ".after").c_str());
    chunks("cam", 4);
    chunks("other", 4);
    PassResult got = pass({"HOOK=" + swap, "CAMSWEEP_CONFINED=1", "CAMSWEEP_CAMERAS=cam"});
    EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
    const V recorded = listTree(t / "record");
    for (const char* cam : {"cam", "other"}) {
      for (int i = 1; i <= 4; ++i) {
        const std::string name = "t" + std::to_string(i) + ".jpg";
        const std::string want = std::string("chunk ") + cam + "/" + name;
        bool whole = readFile(t / ("movement/" + std::string(cam) + "/" + name)) == want;
        for (const std::string& f : recorded)
          whole = whole || readFile(t / ("record/" + f)) == want;
        EXPECT_TRUE(whole) << want << " lost";
      }
    }
    for (const std::string& f : listTree(t / "movement")) {
      EXPECT_EQ(readFile(t / ("movement/" + f)).rfind("chunk " + f.substr(0, f.find('/')) + "/", 0),
                0u)
          << "movement/" << f << " holds another camera's chunk";
    }
  }
}

// A confined pass whose camera folder is exchanged with another camera's while compare runs,
// and exchanged back before the pass looks again: the tools read the chunks through the folder
// the pass holds, so the verdict is of its own camera's chunk (which shows movement), not of the
// other camera's chunk of the same name (which does not).
TEST_F(SafetyTest, ToolsReadTheHeldCameraFolderWhateverItsNameLeadsTo) {
  const std::string exchange = std::string(CAMSWEEP_EXCHANGE_BIN) + " record/cam record/other";
  chunks("cam", 3);
  chunks("other", 3);
  writeFile(t / "record/cam/t1.jpg", "MOVE cam/t1.jpg");
  PassResult got = pass({"COUNT=content", "HOOK=" + exchange, "AFTER=" + exchange,
                         "CAMSWEEP_CONFINED=1", "CAMSWEEP_CAMERAS=cam"});
  EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
  EXPECT_EQ(readFile(t / "movement/cam/t1.jpg"), "MOVE cam/t1.jpg") << got.proc.err;
  EXPECT_EQ(listTree(t / "record/other"), (V{"t1.jpg", "t2.jpg", "t3.jpg"}));
  for (const std::string& c : callsOf("")) {
    EXPECT_EQ(c.find("record/"), std::string::npos) << "handed by path: " << c;
  }
}

// A confined pass, whose chunk or successor is written again (the same file) while the tools
// judge the pair: the verdict is of what they held before, so the chunk is not deleted on it;
// it stays for a later pass to judge as it is now.
TEST_F(SafetyTest, AChunkWrittenAgainWhileJudgedIsNotDeletedOnTheVerdict) {
  for (const char* rewritten : {"t1.jpg", "t2.jpg"}) {
    SCOPED_TRACE(std::string("rewritten: ") + rewritten);
    testsupport::removeTree(t / "record");
    unlink((calls + ".hooked").c_str());
    chunks("cam", 3);
    testsupport::setMtime(t / "record/cam/t1.jpg", 1600000000);
    const std::string file = std::string("record/cam/") + rewritten;
    PassResult got = pass({"COUNT=0", "HOOK=printf 'CHUNK written again' > " + file,
                           "CAMSWEEP_CONFINED=1", "CAMSWEEP_CAMERAS=cam"});
    EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
    EXPECT_EQ(got.messages, V{});
    EXPECT_EQ(listTree(t / "record"), (V{"cam/t1.jpg", "cam/t2.jpg", "cam/t3.jpg"}));
    EXPECT_EQ(readFile(t / file), "CHUNK written again");
  }
}

}  // namespace
}  // namespace camsweep
