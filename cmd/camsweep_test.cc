// End-to-end tests: the built command on temporary recording trees, with stand-in tools.
#include "cmd/camsweep_fixture.h"

#include <functional>

namespace camsweep {
namespace {

using namespace e2e;
using cli::CamsweepTest;

// One pass over a tree, checked for its log, report, status, tool calls and resulting trees.
struct Scenario {
  const char* name;
  // Runs after the loop has emptied the trees, the answers and the calls file, so it starts from
  // an empty recording root and no movement.
  std::function<void(CamsweepTest&)> setup;
  // Arguments; "ROOT" stands for the recording tree's path.
  V args;
  // 0 when the pass ends normally, even if it deleted or moved nothing; 2 when an error ended it,
  // and then `report` holds the error's text.
  int status;
  V messages;
  std::string report;  // "" for none
  // Compared in the order trees() gives: what is left under record first, then what is under
  // movement.
  V tree;
  // One for each pair tested. A chunk inside a window is tested too, since movement of its own
  // would start a new window, so it counts here although it is kept either way.
  int identifyCalls;
};

// Each row is one run of the command. A pass goes on through chunks it moves, but the first
// deletion ends it, so a row expects at most one deleting line, and it comes last.
TEST_F(CamsweepTest, Scenarios) {
  const Scenario scenarios[] = {
      {"empty root", [](CamsweepTest&) {}, {"ROOT"}, 0, V{}, "", V{}, 0},
      {"movement, window and the deletion that ends the pass",
       [](CamsweepTest& c) {
         // The movement at 1000 s opens a window up to, but not including, 1180 s. t2 has no
         // answer, so compare counts 0 for it and only the window keeps it.
         c.chunk("door/t1.jpg", 1000);
         c.moving("t1.jpg");
         c.chunk("door/t2.jpg", 1100);  // in the window
         c.chunk("door/t3.jpg", 1180);  // exactly 180 s after: outside
         // t5 has the newest name and is set aside. t4 then serves only as the successor t3 is
         // compared with; it has none of its own, so it could not be settled even if the pass went
         // on.
         c.chunk("door/t4.jpg", 1200);
         c.chunk("door/t5.jpg", 1300);
       },
       {"ROOT"},
       0,
       V{"moving record/door/t1.jpg to movement/door/t1.jpg",
         "moving record/door/t2.jpg to movement/door/t2.jpg", "deleting record/door/t3.jpg"},
       "",
       V{"record/door/t4.jpg", "record/door/t5.jpg", "movement/door/t1.jpg",
         "movement/door/t2.jpg"},
       3},
      {"one nanosecond inside the window is kept",
       [](CamsweepTest& c) {
         // The window closes at 1180 s and 500 ns. t2, at 499 ns, is moved; t3, at exactly 500 ns,
         // is deleted. Comparing whole seconds would treat the two alike.
         c.chunk("door/t1.jpg", 1000, 500);
         c.moving("t1.jpg");
         c.chunk("door/t2.jpg", 1180, 499);
         c.chunk("door/t3.jpg", 1180, 500);
         c.chunk("door/t4.jpg", 1300);
         c.chunk("door/t5.jpg", 1400);
       },
       {"ROOT"},
       0,
       V{"moving record/door/t1.jpg to movement/door/t1.jpg",
         "moving record/door/t2.jpg to movement/door/t2.jpg", "deleting record/door/t3.jpg"},
       "",
       V{"record/door/t4.jpg", "record/door/t5.jpg", "movement/door/t1.jpg",
         "movement/door/t2.jpg"},
       3},
      {"the epoch window: kept before 00:03:00 UTC 1970",
       [](CamsweepTest& c) {
         // No chunk moves here. Before any movement the window acts as if one had been seen at
         // time 0, so 179.999999999 s is kept and 180 s is not.
         c.chunk("yard/t1.jpg", 179, 999999999);
         c.chunk("yard/t2.jpg", 180);
         c.chunk("yard/t3.jpg", 5000);
         c.chunk("yard/t4.jpg", 5000);
       },
       {"ROOT"},
       0,
       V{"moving record/yard/t1.jpg to movement/yard/t1.jpg", "deleting record/yard/t2.jpg"},
       "",
       V{"record/yard/t3.jpg", "record/yard/t4.jpg", "movement/yard/t1.jpg"},
       2},
      {"a later movement with an older time replaces the window",
       [](CamsweepTest& c) {
         c.chunk("yard/t1.jpg", 2000);
         c.moving("t1.jpg");
         // The movement at 1000 s brings the window's end back from 2180 s to 1180 s, so t3 at
         // 1900 s is deleted. Keeping the later of the two ends would move it instead.
         c.chunk("yard/t2.jpg", 1000);
         c.moving("t2.jpg");
         c.chunk("yard/t3.jpg", 1900);  // inside t1's window, not t2's
         c.chunk("yard/t4.jpg", 3000);
         c.chunk("yard/t5.jpg", 3000);
       },
       {"ROOT"},
       0,
       V{"moving record/yard/t1.jpg to movement/yard/t1.jpg",
         "moving record/yard/t2.jpg to movement/yard/t2.jpg", "deleting record/yard/t3.jpg"},
       "",
       V{"record/yard/t4.jpg", "record/yard/t5.jpg", "movement/yard/t1.jpg",
         "movement/yard/t2.jpg"},
       3},
      {"chunks dated before the movement but walked after it are kept",
       [](CamsweepTest& c) {
         c.chunk("yard/t1.jpg", 2000);
         c.moving("t1.jpg");
         // The window has an end but no beginning: 10 s is below 2000 + 180, so t2 is moved with
         // t1. Nothing is deleted, and the pass ends when t3 has no successor left to be compared
         // with.
         c.chunk("yard/t2.jpg", 10);
         c.chunk("yard/t3.jpg", 3000);
         c.chunk("yard/t4.jpg", 3000);
       },
       {"ROOT"},
       0,
       V{"moving record/yard/t1.jpg to movement/yard/t1.jpg",
         "moving record/yard/t2.jpg to movement/yard/t2.jpg"},
       "",
       V{"record/yard/t3.jpg", "record/yard/t4.jpg", "movement/yard/t1.jpg",
         "movement/yard/t2.jpg"},
       2},
      {"the window does not carry over to the next camera; a deletion ends the pass",
       [](CamsweepTest& c) {
         c.chunk("a/1.jpg", 1000);
         c.moving("1.jpg");
         c.chunk("a/2.jpg", 1010);
         c.chunk("a/3.jpg", 1020);
         c.chunk("a/4.jpg", 1020);
         // At 1030 s this chunk would fall in the window of a/1.jpg, which ends at 1180 s. The
         // names differ from those in a because answers are looked up by file name without the
         // camera: a b/1.jpg would show movement too.
         c.chunk("b/1b.jpg", 1030);
         c.chunk("b/2b.jpg", 1040);
         c.chunk("b/3b.jpg", 1050);
         c.chunk("c/x.jpg", 1000);
         c.moving("x.jpg");
         c.chunk("c/y.jpg", 1000);
         c.chunk("c/z.jpg", 1000);
       },
       {"ROOT"},
       0,
       V{"moving record/a/1.jpg to movement/a/1.jpg", "moving record/a/2.jpg to movement/a/2.jpg",
         "deleting record/b/1b.jpg"},
       "",
       V{"record/a/3.jpg", "record/a/4.jpg", "record/b/2b.jpg", "record/b/3b.jpg", "record/c/x.jpg",
         "record/c/y.jpg", "record/c/z.jpg", "movement/a/1.jpg", "movement/a/2.jpg"},
       3},
      {"what is not a camera or not a chunk",
       [](CamsweepTest& c) {
         c.chunk("stray.jpg");                 // a file in the root
         c.chunk("door/sub/inner.jpg");        // a folder in a camera
         c.chunk("elsewhere/target.jpg", 50);  // a link's target
         c.chunk("door/b.jpg");
         c.chunk("door/c.jpg");
         auto at = [&](const std::string& rel) { return c.root + "/" + rel; };
         EXPECT_EQ(symlink(at("door").c_str(), at("linkcam").c_str()), 0);  // a link in the root
         // The link itself is moved, and its target stays in elsewhere, where it is the only chunk
         // and so is never tested.
         EXPECT_EQ(symlink(at("elsewhere/target.jpg").c_str(), at("door/a.jpg").c_str()), 0);
         // This link counts as a name in the camera, though the real folder sub does not. It sorts
         // last and is set aside as the newest, which leaves c.jpg as the successor b.jpg needs to
         // be deleted.
         EXPECT_EQ(symlink(at("door/sub").c_str(), at("door/d-dirlink").c_str()), 0);
       },
       {"ROOT"},
       0,
       // a.jpg is a link judged by its target's time (50 s: inside the epoch window).
       V{"moving record/door/a.jpg to movement/door/a.jpg", "deleting record/door/b.jpg"},
       "",
       V{"record/door/c.jpg", "record/door/d-dirlink", "record/door/sub/inner.jpg",
         "record/elsewhere/target.jpg", "record/linkcam", "record/stray.jpg",
         "movement/door/a.jpg"},
       2},
      {"dot names are cameras and chunks",
       [](CamsweepTest& c) {
         // The dot sorts before the letter t, so .t1 is the first chunk and t2.jpg its successor.
         c.chunk(".hidden/.t1");
         c.chunk(".hidden/t2.jpg");
         c.chunk(".hidden/t3.jpg");
       },
       {"ROOT"},
       0,
       V{"deleting record/.hidden/.t1"},
       "",
       V{"record/.hidden/t2.jpg", "record/.hidden/t3.jpg"},
       1},
      {"stems set chunks aside",
       [](CamsweepTest& c) {
         // The newest stem is 5, and 15 and 25 contain it, so they are set aside with 5.jpg. Only
         // 4.jpg is left, with no successor.
         for (const char* n : {"15.jpg", "25.jpg", "4.jpg", "5.jpg"})
           c.chunk(std::string("a/") + n);
         // The newest name, .late, has nothing before its dot, and such a stem is found in every
         // name, so the whole camera is set aside.
         for (const char* n : {"-1.jpg", "-2.jpg", ".late"}) c.chunk(std::string("b/") + n);
         // The stem 5 is also found in the folder's name, cam5, which sets aside 1.jpg and 2.jpg
         // as well.
         for (const char* n : {"1.jpg", "2.jpg", "5.jpg"}) c.chunk(std::string("cam5/") + n);
         for (const char* n : {"only.jpg"}) c.chunk(std::string("d/") + n);
         for (const char* n : {"x1.jpg", "x2.jpg"}) c.chunk(std::string("e/") + n);
       },
       {"ROOT"},
       0,
       V{},
       "",
       V{"record/a/15.jpg", "record/a/25.jpg", "record/a/4.jpg", "record/a/5.jpg",
         "record/b/-1.jpg", "record/b/-2.jpg", "record/b/.late", "record/cam5/1.jpg",
         "record/cam5/2.jpg", "record/cam5/5.jpg", "record/d/only.jpg", "record/e/x1.jpg",
         "record/e/x2.jpg"},
       0},
      {"every chunk with the newest stem is set aside",
       [](CamsweepTest& c) {
         // The three t9 files go together, leaving t1 and t2 as the one pair. The extra arguments
         // given below change nothing.
         for (const char* n : {"t1.jpg", "t2.jpg", "t9.jpg", "t9.mp4", "t9.txt"}) {
           c.chunk(std::string("cam/") + n);
         }
       },
       {"ROOT", "extra", "arguments"},
       0,
       V{"deleting record/cam/t1.jpg"},
       "",
       V{"record/cam/t2.jpg", "record/cam/t9.jpg", "record/cam/t9.mp4", "record/cam/t9.txt"},
       1},
      {"a missing root",
       [](CamsweepTest& c) { rmdir(c.root.c_str()); },
       {"ROOT"},
       2,
       V{},
       "open record: no such file or directory",
       V{},
       0},
      {"a root that is a file",
       [](CamsweepTest& c) {
         // rmdir succeeds because the root is still empty here. A file in its place can be opened,
         // so the error comes from reading it as a folder.
         rmdir(c.root.c_str());
         writeFile(c.root, "not a folder");
       },
       {"ROOT"},
       2,
       V{},
       "readdirent record: not a directory",
       V{},
       0},
      {"a dangling link as the chunk being settled",
       [](CamsweepTest& c) {
         c.chunk("cam/t2.jpg");
         c.chunk("cam/t3.jpg");
         // The link is listed as a chunk, but its time cannot be read through it. That ends the
         // pass before any tool runs.
         EXPECT_EQ(symlink((c.root + "/nowhere").c_str(), (c.root + "/cam/t1.jpg").c_str()), 0);
       },
       {"ROOT"},
       2,
       V{},
       "stat record/cam/t1.jpg: no such file or directory",
       V{"record/cam/t1.jpg", "record/cam/t2.jpg", "record/cam/t3.jpg"},
       0},
      {"a failing movement test ends the pass",
       [](CamsweepTest& c) {
         c.chunk("cam/t1.jpg");
         c.chunk("cam/t2.jpg");
         c.chunk("cam/t3.jpg");
         // The text after the number makes the count unreadable, and t1 is then neither moved nor
         // deleted.
         c.moving("t1.jpg", "12 pixels");
       },
       {"ROOT"},
       2,
       V{},
       "expected end of string, found ' '",
       V{"record/cam/t1.jpg", "record/cam/t2.jpg", "record/cam/t3.jpg"},
       1},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // All rows share one fixture. An answer left from an earlier row would make a chunk of the
    // same name move, and old calls would be counted again.
    for (const std::string& p : {root, t / "movement", calls, answers}) testsupport::removeTree(p);
    testsupport::makeDirs(root);
    testsupport::makeDirs(answers);
    s.setup(*this);
    V args = s.args;
    for (auto& a : args) {
      // A relative root, run from the test folder, keeps the temporary path out of the messages,
      // so they can be compared as fixed text.
      if (a == "ROOT") a = "record";
    }
    PassResult got = run(args, t.path);
    EXPECT_EQ(got.proc.exitCode, s.status) << got.proc.err;
    EXPECT_EQ(got.messages, s.messages);
    EXPECT_EQ(got.report, s.report);
    EXPECT_EQ(trees(), s.tree);
    int identified = 0;
    // The tools create the calls file when they first run, so it is absent when a pass tested
    // nothing.
    if (exists(calls)) {
      for (const auto& l : callLines()) identified += l.rfind("identify ", 0) == 0;
    }
    EXPECT_EQ(identified, s.identifyCalls);
  }
}
}  // namespace
}  // namespace camsweep
