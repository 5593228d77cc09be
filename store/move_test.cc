/*
 * Exercises moveChunk, replaceAll and copyAll against real folder trees, comparing exact error
 * texts, log lines, file contents and directory listings. A typical test writes a chunk under
 * record/, runs the move inside loggedBy so that the log is captured, then looks at both trees:
 * after success the bytes are under movement/ and the source is gone, after failure the source
 * still holds its bytes. Conditions that plain files cannot produce come from the kernel: a tiny
 * tmpfs for a full disk, a seccomp filter in a forked child for failing flushes. Process-wide
 * state such as the umask or a mount is put back before the assertions that can end a test early.
 */
#include "store/move.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <regex>

#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using testsupport::exists;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// The length is also the seed, so a given size yields the same bytes on each run and a failing
// comparison can be reproduced.
std::string randomBytes(size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
// results compare directly with octal modes such as 0640.
mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The log lines written while `f` runs, time stamps checked and cut off.
template <class F>
std::string loggedBy(F&& f) {
  // Only one stderr capture can be active at a time in GoogleTest, so `f` must not start its own.
  // An ASSERT inside `f` returns from that lambda alone; the test around it goes on.
  CaptureStderr();
  f();
  std::string err = GetCapturedStderr();
  // The stamp is 10 characters of date, a space, 8 of time and a space: the 20 characters cut off
  // below. Static, so the pattern is compiled once.
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::string out;
  size_t start = 0;
  while (start < err.size()) {
    size_t nl = err.find('\n', start);
    std::string line = err.substr(start, nl - start);
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    // The min keeps substr from throwing on a line shorter than the stamp; such a line has already
    // failed the check above and adds only a newline.
    out += line.substr(std::min<size_t>(20, line.size())) + "\n";
    // A last line without a newline must end the loop here: npos + 1 wraps to 0 and would start
    // over from the beginning.
    start = nl == std::string::npos ? err.size() : nl + 1;
  }
  return out;
}

TEST(ReplaceAll, LeftToRightWithoutOverlapsAndCaseExact) {
  // Both occurrences change, including the one inside a longer word: "recorder1" is "record" plus
  // "er1" and becomes "movementer1".
  EXPECT_EQ(replaceAll("/srv/record/recorder1/t1.jpg", "record", "movement"),
            "/srv/movement/movementer1/t1.jpg");
  EXPECT_EQ(replaceAll("/srv/Record/t1.jpg", "record", "movement"), "/srv/Record/t1.jpg");
  // Matches are taken at offsets 0 and 2; the overlapping one at 1 is skipped, so four letters
  // give two replacements.
  EXPECT_EQ(replaceAll("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(replaceAll("recordrecord", "record", "x"), "xx");
}

TEST(MoveChunk, MovesIntoTheMovementTreeMakingTheFolder) {
  TempDir t;
  std::string src = t / "record/recorder1/t1.jpg";
  // 3 MiB plus 17 bytes is no multiple of a power-of-two block, so the copy has to handle a short
  // last piece.
  std::string data = randomBytes(3 * 1024 * 1024 + 17);
  writeFile(src, data);
  std::string log = loggedBy([&] { ASSERT_TRUE(moveChunk(src, "movement").has_value()); });
  std::string dst = t / "movement/movementer1/t1.jpg";
  EXPECT_EQ(log, "moving " + src + " to " + dst + "\n");
  EXPECT_FALSE(exists(src));
  EXPECT_EQ(readFile(dst), data);
}

// Without the lower-case word the destination path equals the source path, so the move has to
// refuse before it logs or creates anything.
TEST(MoveChunk, APathWithoutTheWordTouchesNothing) {
  TempDir t;
  for (std::string rel : {"cams/door/t1.jpg", "Record/door/t1.jpg"}) {
    std::string src = t / rel;
    writeFile(src, "x");
    Status r;
    std::string log = loggedBy([&] { r = moveChunk(src, "movement"); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "would overwrite original " + src);
    EXPECT_EQ(log, "");
    EXPECT_EQ(readFile(src), "x");
  }
  // The full listing also shows that no temporary was left. Upper case sorts before lower case,
  // hence "Record" first.
  EXPECT_EQ(testsupport::listTree(t.path),
            (std::vector<std::string>{"Record/door/t1.jpg", "cams/door/t1.jpg"}));
}

TEST(MoveChunk, NewDestinationModeFromTheUmaskExistingOneKeepsItsOwn) {
  TempDir t;
  // The umask belongs to the whole process. It is restored before the first ASSERT, so a failing
  // test cannot leave it changed for later ones.
  mode_t old = umask(027);
  writeFile(t / "record/a", "new");
  writeFile(t / "record/b", "short");
  writeFile(t / "movement/b", "a much longer earlier copy", 0604);
  // A mode given at creation is cut by the umask (0604 under 027 leaves 0600); chmod is not, so
  // this sets the exact mode.
  chmod((t / "movement/b").c_str(), 0604);
  Status ra, rb;
  loggedBy([&] {
    ra = moveChunk(t / "record/a", "movement");
    rb = moveChunk(t / "record/b", "movement");
  });
  umask(old);
  ASSERT_TRUE(ra.has_value());
  ASSERT_TRUE(rb.has_value());
  // A new file gets 0666 less the umask: 0666 without the bits of 027 is 0640.
  EXPECT_EQ(modeOf(t / "movement/a"), 0640u);
  EXPECT_EQ(modeOf(t / "movement/b"), 0604u);
  // The earlier copy was longer, so writing over it without truncation would leave its tail behind
  // "short".
  EXPECT_EQ(readFile(t / "movement/b"), "short");
}

// With the default ChunkOrigin links are followed for reading, while the removal acts on the
// link's own name, so the file it leads to must survive untouched.
TEST(MoveChunk, ALinkChunkCopiesItsTargetAndRemovesTheLink) {
  TempDir t;
  writeFile(t / "elsewhere/real.jpg", "pixels");
  testsupport::makeDirs(t / "record/door");
  ASSERT_EQ(symlink((t / "elsewhere/real.jpg").c_str(), (t / "record/door/l.jpg").c_str()), 0);
  loggedBy([&] { ASSERT_TRUE(moveChunk(t / "record/door/l.jpg", "movement").has_value()); });
  EXPECT_FALSE(exists(t / "record/door/l.jpg"));
  EXPECT_EQ(readFile(t / "movement/door/l.jpg"), "pixels");
  EXPECT_EQ(readFile(t / "elsewhere/real.jpg"), "pixels");
}

TEST(MoveChunk, FailuresAfterTheLogLine) {
  TempDir t;
  testsupport::makeDirs(t / "record/door");
  testsupport::makeDirs(t / "elsewhere/folder");
  ASSERT_EQ(symlink((t / "elsewhere/folder").c_str(), (t / "record/door/dir.jpg").c_str()), 0);
  writeFile(t / "record/blocked/x.jpg", "kept");
  writeFile(t / "movement/blocked", "a file where the folder should be");
  const struct {
    std::string src;
    std::string error;
  } cases[] = {
      // Vanished before its turn.
      {t / "record/door/gone.jpg",
       "open " + (t / "record/door/gone.jpg") + ": no such file or directory"},
      // A link to a folder opens but cannot be read.
      {t / "record/door/dir.jpg", "read " + (t / "record/door/dir.jpg") + ": is a directory"},
      // The destination folder cannot be made.
      {t / "record/blocked/x.jpg", "open " + (t / "movement/blocked/x.jpg") + ": not a directory"},
  };
  // Each of these failures comes after the destination was announced, so the log line is expected
  // even though the move fails.
  for (const auto& c : cases) {
    Status r;
    std::string log = loggedBy([&] { r = moveChunk(c.src, "movement"); });
    ASSERT_FALSE(r.has_value()) << c.src;
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(log, "moving " + c.src + " to " + replaceAll(c.src, "record", "movement") + "\n");
  }
  EXPECT_TRUE(exists(t / "record/door/dir.jpg"));
  EXPECT_EQ(readFile(t / "record/blocked/x.jpg"), "kept");
}

// A movement tree that runs out of room: the copy fails and the chunk stays whole.
TEST(MoveChunk, AFullDestinationKeepsTheChunk) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  TempDir t;
  testsupport::makeDirs(t / "movement");
  if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no private mount namespace here";
  // The chunk is 1 MiB and the file system holds 64 KiB, so the copy runs out of room partway
  // through its writes.
  if (mount("tmpfs", (t / "movement").c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs here: " << std::strerror(errno);
  }
  std::string data = randomBytes(1024 * 1024);
  writeFile(t / "record/cam/big.mp4", data);
  Status r;
  loggedBy([&] { r = moveChunk(t / "record/cam/big.mp4", "movement"); });
  // List before unmounting: afterwards the path shows the empty folder beneath the mount, and the
  // check for leftovers would pass whatever the move did.
  std::vector<std::string> left = testsupport::listTree(t / "movement");
  // Detached before any ASSERT can return, and lazily, so that a file still open in it does not
  // keep the mount in place.
  umount2((t / "movement").c_str(), MNT_DETACH);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "write " + (t / "movement/cam/big.mp4") + ": no space left on device");
  EXPECT_EQ(readFile(t / "record/cam/big.mp4"), data);
  // Neither a cut-off copy under the final name nor its temporary stays behind.
  EXPECT_EQ(left, std::vector<std::string>{});
}

// The copy is written beside the destination under a temporary name and renamed into place:
// temporaries that a killed move left are removed by the next move into that folder, and
// nothing else is: not a file that merely looks alike, not one that a running move holds.
TEST(MoveChunk, LeftoverTemporariesGoAndNothingElse) {
  TempDir t;
  // Neither name derives from the t1.jpg moved below: the cleaning goes by the pattern of the
  // name, for the whole folder.
  const std::vector<std::string> leftovers = {".t0.jpg.camsweep-AbC123", ".x.camsweep-zzzzzz"};
  const std::vector<std::string> kept = {
      ".t0.jpg.camsweep-AbC12",   // too short
      "t0.jpg.camsweep-AbC123",   // not hidden
      ".t0.jpg.camsweep-AbC12!",  // not letters and digits
      ".t0.jpg.camsweep-Held01",  // locked by a move under way
      "t0.jpg",
  };
  for (const auto& n : leftovers) writeFile(t / ("movement/cam/" + n), "cut off");
  for (const auto& n : kept) writeFile(t / ("movement/cam/" + n), "keep");
  // A folder whose name fits the pattern must stay too. It is checked on its own below, since the
  // expected listing names only files.
  testsupport::makeDirs(t / "movement/cam/.dir.camsweep-abcdef");
  // A flock belongs to the open file description, so the move's own opening of this file conflicts
  // with it even within one process. `held` must stay open until the move is done.
  Fd held(open((t / "movement/cam/.t0.jpg.camsweep-Held01").c_str(), O_RDONLY));
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  writeFile(t / "record/cam/t1.jpg", "footage");
  loggedBy([&] { ASSERT_TRUE(moveChunk(t / "record/cam/t1.jpg", "movement").has_value()); });
  std::vector<std::string> want;
  for (const auto& n : kept) want.push_back("cam/" + n);
  want.push_back("cam/t1.jpg");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(testsupport::listTree(t / "movement"), want);
  EXPECT_TRUE(exists(t / "movement/cam/.dir.camsweep-abcdef"));
  EXPECT_EQ(readFile(t / "movement/cam/t1.jpg"), "footage");
}

// A 255-byte name still gets a temporary within the name limit.
TEST(MoveChunk, TheLongestNameMoves) {
  TempDir t;
  // 251 + 4 is 255 bytes, the limit for a name. Adding the leading dot and ".camsweep-XXXXXX"
  // would make 272, so the temporary's name has to be shortened while the final one stays whole.
  const std::string name = std::string(251, 'n') + ".jpg";
  writeFile(t / ("record/cam/" + name), "footage");
  loggedBy([&] { ASSERT_TRUE(moveChunk(t / ("record/cam/" + name), "movement").has_value()); });
  EXPECT_EQ(testsupport::listTree(t / "movement"), std::vector<std::string>{"cam/" + name});
}

// An earlier copy under the final name is replaced whole, never written in place, and gives
// the new copy its mode and owner.
TEST(MoveChunk, AnEarlierCopyIsReplacedWholeKeepingModeAndOwner) {
  TempDir t;
  writeFile(t / "record/cam/t1.jpg", "new");
  writeFile(t / "movement/cam/t1.jpg", "an earlier and longer copy");
  ASSERT_EQ(chmod((t / "movement/cam/t1.jpg").c_str(), 0604), 0);
  const bool root = testsupport::isRoot();
  // Only root may give a file to another owner. The two ids differ, so a swapped user and group
  // would show.
  if (root) {
    ASSERT_EQ(chown((t / "movement/cam/t1.jpg").c_str(), 4321, 4322), 0);
  }
  struct stat before;
  ASSERT_EQ(stat((t / "movement/cam/t1.jpg").c_str(), &before), 0);
  loggedBy([&] { ASSERT_TRUE(moveChunk(t / "record/cam/t1.jpg", "movement").has_value()); });
  struct stat after;
  ASSERT_EQ(stat((t / "movement/cam/t1.jpg").c_str(), &after), 0);
  // Writing in place keeps the inode. The earlier file still exists while the new one is made, so
  // the new one cannot have reused its number.
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(readFile(t / "movement/cam/t1.jpg"), "new");
}

// A folder that cannot be made fails the move at the opening, and the mkdir's own reason
// comes with the error as a note.
TEST(MoveChunk, TheMkdirFailureIsANote) {
  TempDir t;
  writeFile(t / "record/blocked/x.jpg", "kept");
  writeFile(t / "movement/blocked", "a file where the folder should be");
  Status r;
  loggedBy([&] { r = moveChunk(t / "record/blocked/x.jpg", "movement"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "open " + (t / "movement/blocked/x.jpg") + ": not a directory");
  // Comparing the whole vector also fails the test if further notes are attached.
  EXPECT_EQ(r.error().notes,
            std::vector<std::string>{"mkdir " + (t / "movement/blocked") + ": not a directory"});
}

TEST(CopyAll, CopiesFromPipesAndOtherFilesThroughTheBuffer) {
  TempDir t;
  // More than a Linux pipe holds by default (64 KiB), so the writer must run beside the reader;
  // written first in one process, it would block for good.
  std::string data = randomBytes(700 * 1024);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Fd rd(p[0]);
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    size_t off = 0;
    while (off < data.size())
      off += static_cast<size_t>(write(p[1], data.data() + off, data.size() - off));
    // Leaves without running the destructors and exit handlers that the child inherited from the
    // test process.
    _exit(0);
  }
  // While the parent holds the write end open, the pipe never reports its end and copyAll would
  // wait forever.
  close(p[1]);
  Fd out(open((t / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  ASSERT_TRUE(copyAll(rd, "pipe", out, t / "out").has_value());
  waitpid(child, nullptr, 0);
  EXPECT_EQ(readFile(t / "out"), data);
}

// Runs moveChunk in a child process in which one system call fails with EIO, and returns
// the error text it gave ("" for success).
std::string moveWithFailing(int syscallNumber, const std::string& src) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  // A seccomp filter cannot be taken off again, so it goes on a child that exits; the test process
  // keeps its working system calls.
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    // Loads the call's number and compares it: on a match the jump of 0 falls through to the EIO
    // return, otherwise the jump of 1 skips to the return that allows the call.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(syscallNumber), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
    // Without no_new_privs the kernel lets only a privileged process install a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      _exit(3);
    }
    Status r = moveChunk(src, "movement");
    std::string text = r ? "" : r.error().text;
    (void)!write(p[1], text.data(), text.size());
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[512];
  // Drained before waitpid: a child blocked on a full pipe would not exit. The loop ends when the
  // child's write end closes.
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "seccomp unavailable";
  return out;
}

// A flush that fails leaves the chunk in the recording tree and says which flush failed.
TEST(MoveChunk, AFailedFlushKeepsTheChunk) {
  TempDir t;
  const struct {
    int nr;
    std::string error;
  } cases[] = {
      {SYS_fdatasync, "sync " + (t / "movement/cam/a.jpg") + ": input/output error"},
      {SYS_fsync, "sync " + (t / "movement/cam") + ": input/output error"},
  };
  // The order matters: the first case leaves movement/cam made, so in the second no new folder
  // needs its parent flushed, and the fsync that fails is the one on the destination folder.
  for (const auto& c : cases) {
    writeFile(t / "record/cam/a.jpg", "footage");
    // Started before the fork, so the child inherits the redirected stderr and its "moving" line
    // stays out of the test output.
    CaptureStderr();
    std::string got = moveWithFailing(c.nr, t / "record/cam/a.jpg");
    GetCapturedStderr();
    EXPECT_EQ(got, c.error);
    EXPECT_EQ(readFile(t / "record/cam/a.jpg"), "footage");
  }
}

}  // namespace
}  // namespace camsweep
