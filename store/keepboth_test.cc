// A reused chunk name in the movement tree, and a move that finds its chunk or its camera
// folder no longer the one judged.
#include "store/keepboth.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "store/move.h"
#include "store/seams.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using Files = std::map<std::string, std::string>;

Files filesIn(const std::string& dir) {
  Files out;
  for (const std::string& f : testsupport::listTree(dir)) out[f] = readFile(dir + "/" + f);
  return out;
}

// The movement folder as it stands before the move (a name "=NAME" is a second name of the
// file NAME), the chunk moved in, and the folder after it.
struct ReuseCase {
  const char* what;
  std::string name;
  std::vector<std::pair<std::string, std::string>> saved;
  std::string chunk;
  bool keepBoth;
  Files after;
};

TEST(KeepBoth, AReusedNameNeverReplacesOtherBytes) {
  const std::vector<ReuseCase> cases = {
      {"the same bytes: a move made again after a crash",
       "t1.jpg",
       {{"t1.jpg", "one"}},
       "one",
       true,
       {{"t1.jpg", "one"}}},
      {"other bytes: both kept",
       "t1.jpg",
       {{"t1.jpg", "first boot"}},
       "second boot",
       true,
       {{"t1.jpg", "second boot"}, {"t1.earlier-1.jpg", "first boot"}}},
      {"other bytes of the same length",
       "t1.jpg",
       {{"t1.jpg", "aaaa"}},
       "aaab",
       true,
       {{"t1.jpg", "aaab"}, {"t1.earlier-1.jpg", "aaaa"}}},
      {"a second reuse",
       "t1.jpg",
       {{"t1.jpg", "second"}, {"t1.earlier-1.jpg", "first"}},
       "third",
       true,
       {{"t1.jpg", "third"}, {"t1.earlier-1.jpg", "first"}, {"t1.earlier-2.jpg", "second"}}},
      {"an earlier name taken by something else",
       "t1.jpg",
       {{"t1.jpg", "second"}, {"t1.earlier-1.jpg", "unrelated"}},
       "third",
       true,
       {{"t1.jpg", "third"}, {"t1.earlier-1.jpg", "unrelated"}, {"t1.earlier-2.jpg", "second"}}},
      {"a move cut short after the earlier copy's second name",
       "t1.jpg",
       {{"t1.jpg", "first"}, {"t1.earlier-1.jpg", "=t1.jpg"}},
       "second",
       true,
       {{"t1.jpg", "second"}, {"t1.earlier-1.jpg", "first"}}},
      {"a name without a dot",
       "clip",
       {{"clip", "old"}},
       "new",
       true,
       {{"clip", "new"}, {"clip.earlier-1", "old"}}},
      {"the dot of the last extension",
       "12.00.00.jpg",
       {{"12.00.00.jpg", "old"}},
       "new",
       true,
       {{"12.00.00.jpg", "new"}, {"12.00.00.earlier-1.jpg", "old"}}},
      {"the longest name: the earlier name cut to fit",
       std::string(251, 'a') + ".jpg",
       {{std::string(251, 'a') + ".jpg", "old"}},
       "new",
       true,
       {{std::string(251, 'a') + ".jpg", "new"},
        {std::string(241, 'a') + ".earlier-1.jpg", "old"}}},
      {"without the opt-in: replaced as before",
       "t1.jpg",
       {{"t1.jpg", "first boot"}},
       "second boot",
       false,
       {{"t1.jpg", "second boot"}}},
  };
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string saved = t / "movement/cam";
    testsupport::makeDirs(saved);
    for (const auto& [name, content] : c.saved) {
      if (content.starts_with("=")) {
        ASSERT_EQ(link((saved + "/" + content.substr(1)).c_str(), (saved + "/" + name).c_str()), 0);
      } else {
        writeFile(saved + "/" + name, content);
      }
    }
    const std::string src = t / ("record/cam/" + c.name);
    writeFile(src, c.chunk);
    testing::internal::CaptureStderr();
    ChunkOrigin from;
    from.keepBoth = c.keepBoth;
    const Status moved = moveChunk(src, "movement", from);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(moved.has_value()) << moved.error().text;
    EXPECT_EQ(filesIn(saved), c.after);
    EXPECT_FALSE(testsupport::exists(src));
  }
}

// What is put in place is the copy, not the chunk as it is by then: a chunk rewritten once its
// copy is whole (here to the saved copy's bytes, through a shared mapping whose page was dirty
// already, which moves neither of its times) must not make the copy pass for the saved one.
TEST(KeepBoth, TheCopyPlacedIsWhatIsComparedNotTheChunkRewrittenSince) {
  TempDir t;
  const std::string saved = t / "movement/cam";
  testsupport::makeDirs(saved);
  writeFile(saved + "/t1.jpg", "first boot");
  const std::string src = t / "record/cam/t1.jpg";
  writeFile(src, "later boot");
  Fd f(open(src.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(f.valid());
  void* m = mmap(nullptr, 10, PROT_READ | PROT_WRITE, MAP_SHARED, f.get(), 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* bytes = static_cast<char*>(m);
  // The page dirty from here on (volatile: a write of the same byte is still made).
  *static_cast<volatile char*>(bytes) = bytes[0];
  int asked = 0;
  auto keepGoing = [&] {
    // Asked again once the few bytes are copied: the chunk is then rewritten.
    if (++asked == 2) std::memcpy(bytes, "first", 5);
    return true;
  };
  ChunkOrigin from;
  from.keepBoth = true;
  setCopyGate(keepGoing);
  const Status moved = relocate(src, "movement", from, [](const std::string&) {});
  setCopyGate({});
  ASSERT_EQ(munmap(m, 10), 0);
  ASSERT_TRUE(moved.has_value()) << moved.error().text;
  ASSERT_GE(asked, 2);
  EXPECT_EQ(filesIn(saved), (Files{{"t1.jpg", "later boot"}, {"t1.earlier-1.jpg", "first boot"}}));
}

// A link kept aside under a name that a file or link kept before holds: with the opt-in, the
// earlier one is put beside it, as a chunk's is, where without it the link stays in the
// recording tree (every keep-aside of it failing on the taken name).
TEST(KeepBoth, ALinkKeptAsideBesideWhatHoldsItsName) {
  for (const bool earlierIsLink : {false, true}) {
    SCOPED_TRACE(earlierIsLink ? "an earlier link" : "an earlier file");
    TempDir t;
    const std::string saved = t / "movement/cam";
    testsupport::makeDirs(saved);
    if (earlierIsLink) {
      ASSERT_EQ(symlink("/first/target", (saved + "/c1.jpg").c_str()), 0);
    } else {
      writeFile(saved + "/c1.jpg", "kept before");
    }
    testsupport::makeDirs(t / "record/cam");
    const std::string src = t / "record/cam/c1.jpg";
    ASSERT_EQ(symlink("/second/target", src.c_str()), 0);
    ChunkOrigin from;
    from.noFollow = true;
    from.keepBoth = true;
    const Status kept = relocateLink(src, "movement", from, [](const std::string&) {});
    ASSERT_TRUE(kept.has_value()) << kept.error().text;
    EXPECT_FALSE(testsupport::exists(src));
    char target[64] = {};
    ASSERT_GT(readlink((saved + "/c1.jpg").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/second/target");
    if (earlierIsLink) {
      char before[64] = {};
      ASSERT_GT(readlink((saved + "/c1.earlier-1.jpg").c_str(), before, sizeof before - 1), 0);
      EXPECT_STREQ(before, "/first/target");
    } else {
      EXPECT_EQ(readFile(saved + "/c1.earlier-1.jpg"), "kept before");
    }
  }
}

TEST(KeepBoth, EarlierNames) {
  EXPECT_EQ(earlierName("t1.jpg", 1), "t1.earlier-1.jpg");
  EXPECT_EQ(earlierName("a.b.png", 12), "a.b.earlier-12.png");
  EXPECT_EQ(earlierName("clip", 2), "clip.earlier-2");
  EXPECT_EQ(earlierName(".hidden", 1), ".hidden.earlier-1");
  // Within the longest name a folder takes: the name before the extension cut, then the rest.
  EXPECT_EQ(earlierName(std::string(250, 'a') + ".jpg", 12),
            std::string(240, 'a') + ".earlier-12.jpg");
  EXPECT_EQ(earlierName(std::string(255, 'b'), 3), std::string(245, 'b') + ".earlier-3");
  EXPECT_EQ(earlierName("a." + std::string(253, 'x'), 1), ".earlier-1." + std::string(244, 'x'));
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// A move told what the sweep judged: another file at the chunk's name, or a camera folder
// whose name leads elsewhere, fails it with nothing written and the chunk left where it is.
TEST(MoveJudged, OnlyTheFileJudgedFromTheFolderWalked) {
  struct Case {
    const char* what;
    bool otherFile;    // the chunk's name holds another file than the one judged
    bool folderMoved;  // the camera's name leads to another folder
    const char* error;
  };
  const std::vector<Case> cases = {
      {"the file judged", false, false, ""},
      {"another file at its name", true, false, "read %s: not the file tested"},
      {"its folder swapped for another", false, true,
       "move %s: the camera folder is no longer the one walked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    writeFile(t / "record/cam/t1.jpg", "chunk of cam");
    writeFile(t / "record/other/t1.jpg", "chunk of other");
    const struct stat judged = statOf(t / "record/cam/t1.jpg");
    if (c.otherFile) {
      ASSERT_EQ(rename((t / "record/cam/t1.jpg").c_str(), (t / "record/cam.t1").c_str()), 0);
      writeFile(t / "record/cam/t1.jpg", "new chunk of cam");
    }
    Fd root(open((t / "record").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd cam(open((t / "record/cam").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root.valid() && cam.valid());
    if (c.folderMoved) {
      ASSERT_EQ(renameat2(AT_FDCWD, (t / "record/cam").c_str(), AT_FDCWD,
                          (t / "record/other").c_str(), RENAME_EXCHANGE),
                0);
    }
    const std::string chunk = t / "record/cam/t1.jpg";
    const std::string rel = "cam/t1.jpg";
    testing::internal::CaptureStderr();
    ChunkOrigin from;
    from.dirFd = cam.get();
    from.name = "t1.jpg";
    from.beneathFd = root.get();
    from.beneathPath = rel;
    from.dev = judged.st_dev;
    from.ino = judged.st_ino;
    from.camParentFd = root.get();
    from.camName = "cam";
    const Status moved = moveChunk(chunk, "movement", from);
    (void)testing::internal::GetCapturedStderr();
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(moved.has_value()) << moved.error().text;
      EXPECT_EQ(readFile(t / "movement/cam/t1.jpg"), "chunk of cam");
      continue;
    }
    ASSERT_FALSE(moved.has_value());
    char want[512];
    std::snprintf(want, sizeof want, c.error, chunk.c_str());
    EXPECT_EQ(moved.error().text, want);
    EXPECT_TRUE(isNotJudged(moved.error()));
    EXPECT_EQ(testsupport::listTree(t / "movement"), std::vector<std::string>{});
    // Each chunk whole where it was.
    EXPECT_EQ(readFile(t / (c.folderMoved ? "record/other/t1.jpg" : "record/cam.t1")),
              "chunk of cam");
  }
}

// A chunk written to while it is copied (an upload that goes on, a camera that writes it again)
// is not removed: the copy lacks what was written after it was read. The chunk stays whole
// where it is, for a later pass to move as it is then.
TEST(MoveJudged, AChunkWrittenToDuringItsCopyStays) {
  struct Case {
    const char* what;
    const char* write;  // written at `at` of the chunk once its bytes are copied
    off_t at;
    const char* after;  // the chunk then
  };
  const std::vector<Case> cases = {
      {"appended to", " and more", 10, "first part and more"},
      {"rewritten in place", "FIRST", 0, "FIRST part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string src = t / "record/cam/t1.jpg";
    writeFile(src, "first part");
    testsupport::setMtime(src, 1600000000);
    int asked = 0;
    auto keepGoing = [&] {
      if (++asked == 2) {
        Fd f(open(src.c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_TRUE(f.valid());
        const auto n = static_cast<ssize_t>(std::strlen(c.write));
        EXPECT_EQ(pwrite(f.get(), c.write, static_cast<size_t>(n), c.at), n);
      }
      return true;
    };
    setCopyGate(keepGoing);
    const Status moved = relocate(src, "movement", {}, [](const std::string&) {});
    setCopyGate({});
    ASSERT_GE(asked, 2);
    ASSERT_FALSE(moved.has_value());
    EXPECT_TRUE(isNotJudged(moved.error())) << moved.error().text;
    EXPECT_EQ(readFile(src), c.after);
  }
}

}  // namespace
}  // namespace camsweep
