#include "sweep/registration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "sweep/windows.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::TempDir;

TEST(Registration, TheTextRoundTrips) {
  for (const ServiceFiles& f : {
           ServiceFiles{.root = "/srv/record",
          .windows = "/var/lib/camsweep/windows",
          .lockFile = "/srv/movement/.camsweep-lock"},
           ServiceFiles{.root = "/srv/a\nroot \\x", .windows = "", .lockFile = ""},
       }) {
    auto back = parseRegistration(registrationText(f));
    ASSERT_TRUE(back) << registrationText(f);
    EXPECT_EQ(back->root, f.root);
    EXPECT_EQ(back->windows, f.windows);
    EXPECT_EQ(back->lockFile, f.lockFile);
  }
  EXPECT_EQ(registrationText({.root = "/r", .windows = "/w", .lockFile = ""}),
            "camsweep-loop 1\nroot /r\nwindows /w\nlock \n");
}

TEST(Registration, TextsNotOfItsFormAreNone) {
  for (const char* text : {
           "", "camsweep-loop 2\nroot /r\nwindows /w\nlock \n",
           "camsweep-loop 1\nroot r\nwindows /w\nlock \n",   // a relative path
           "camsweep-loop 1\nroot \nwindows /w\nlock \n",    // no root
           "camsweep-loop 1\nroot /r\nwindows /w\n",         // no lock line
           "camsweep-loop 1\nroot /r\nlock \nwindows /w\n",  // out of order
           "camsweep-loop 1\nroot /r\nwindows /w\nlock \nmore\n",
           "camsweep-loop 1\nroot /r\nwindows /w\nlock ",        // cut
           "camsweep-loop 1\nroot /r\x01\nwindows /w\nlock \n",  // a raw control byte
       }) {
    EXPECT_FALSE(parseRegistration(text)) << text;
  }
}

// The runtime folder of a test, with the root `record` and the registrations written into it.
struct Runtime {
  TempDir t;
  std::string dir = t / "run";
  std::string root = t / "record";
  std::vector<Fd> held;
  Runtime() {
    testsupport::makeDirs(dir);
    testsupport::makeDirs(root);
    ::chmod(dir.c_str(), 0755);
  }
  std::string key() const { return windowsRootKey(root); }
  // A registration named for `forRoot`'s key (the test's root by default) and PID `pid`, its text
  // naming `files`; held locked as a running loop holds it, unless `locked` is false.
  std::string add(const ServiceFiles& files, bool locked = true, const std::string& pid = "100",
                  const std::string& forRoot = "") {
    const std::string file =
        dir + "/" + registrationPrefix(forRoot.empty() ? key() : forRoot) + pid;
    testsupport::writeFile(file, registrationText(files));
    ::chmod(file.c_str(), 0644);
    if (locked) {
      Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
      held.push_back(std::move(fd));
    }
    return file;
  }
  ServiceFiles files(const std::string& windows = "") const {
    return {.root = key(),
            .windows = windows.empty() ? t / "windows" : windows,
            .lockFile = t / "locks"};
  }
};

// What findService makes of a runtime folder: the loop's files where one runs and may be
// trusted; none where none runs (its registration's lock free, or of another root); a refusal
// where the registration could have been written by someone else.
TEST(Registration, FindingTheServiceOfARoot) {
  struct Case {
    const char* name;
    std::function<void(Runtime&)> setUp;
    enum { found, none, refused } want;
    const char* words = "";  // in the refusal
    bool needsRoot = false;
  };
  const std::vector<Case> cases = {
      {"no runtime folder", [](Runtime& r) { testsupport::removeTree(r.dir); }, Case::none},
      {"no registration", [](Runtime&) {}, Case::none},
      {"a running loop's", [](Runtime& r) { r.add(r.files()); }, Case::found},
      {"two loops of the root with the same files",
       [](Runtime& r) {
         r.add(r.files());
         r.add(r.files(), true, "101");
       },
       Case::found},
      {"left by a loop that ended: its lock free", [](Runtime& r) { r.add(r.files(), false); },
       Case::none},
      {"one being written, not yet renamed into place",
       [](Runtime& r) { r.add(r.files(), true, "100.new"); }, Case::none},
      {"another root's, under a name of this root",
       [](Runtime& r) {
         ServiceFiles other = r.files();
         other.root = "/srv/other";
         r.add(other);
       },
       Case::none},
      {"found through a link to the root",
       [](Runtime& r) {
         r.add(r.files());
         ASSERT_EQ(::symlink(r.root.c_str(), (r.t / "link").c_str()), 0);
         r.root = r.t / "link";
       },
       Case::found},
      {"two loops of the root with different windows files",
       [](Runtime& r) {
         r.add(r.files());
         r.add(r.files(r.t / "other-windows"), true, "101");
       },
       Case::refused, "more than once"},
      {"a registration others may write",
       [](Runtime& r) { ::chmod(r.add(r.files()).c_str(), 0646); }, Case::refused,
       "may be written by group or others"},
      {"a runtime folder others may write",
       [](Runtime& r) {
         r.add(r.files());
         ::chmod(r.dir.c_str(), 0777);
       },
       Case::refused, "may be written by group or others"},
      {"a registration of another user",
       [](Runtime& r) { ASSERT_EQ(::chown(r.add(r.files()).c_str(), 65534, 65534), 0); },
       Case::refused, "belongs to user ", true},
      {"a runtime folder of another user",
       [](Runtime& r) {
         r.add(r.files());
         ASSERT_EQ(::chown(r.dir.c_str(), 65534, 65534), 0);
       },
       Case::refused, "belongs to user ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // another user's file: only root makes one
    // Each case on its own: a failed assertion ends that case alone.
    [&c] {
      Runtime r;
      c.setUp(r);
      auto got = findService(r.dir, windowsRootKey(r.root));
      switch (c.want) {
        case Case::found:
          ASSERT_TRUE(got) << got.error().text;
          ASSERT_TRUE(*got);
          EXPECT_EQ((*got)->windows, r.t / "windows");
          EXPECT_EQ((*got)->lockFile, r.t / "locks");
          break;
        case Case::none:
          ASSERT_TRUE(got) << got.error().text;
          EXPECT_FALSE(*got);
          break;
        case Case::refused:
          ASSERT_FALSE(got);
          EXPECT_NE(got.error().text.find(c.words), std::string::npos) << got.error().text;
          EXPECT_EQ(got.error().text.rfind("camsweep-loop sweeps " + r.key(), 0), 0u)
              << got.error().text;
          break;
      }
    }();
  }
}

}  // namespace
}  // namespace camsweep
