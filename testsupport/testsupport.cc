#include "testsupport/testsupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace camsweep::testsupport {

// The folder's name ends in capital letters only (mkdtemp's would hold lower-case letters and
// digits): a pass sets aside every chunk whose path holds the newest chunk's stem, and the tests'
// stems ("t3", "z4") must not turn up in a random name.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  const std::string prefix =
      std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/camsweep.";
  for (int tries = 0; tries < 100; ++tries) {
    unsigned char random[10];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
    std::string name = prefix;
    // Each random byte becomes one letter by its remainder: 0 gives A, 27 gives B, 255 gives V.
    for (unsigned char c : random) name += static_cast<char>('A' + c % 26);
    // mkdir both tests and claims the name in one step, so two test processes cannot end up with
    // the same folder. A name already taken leads to another try, any other error ends the loop.
    if (mkdir(name.c_str(), 0700) == 0) {
      path = name;
      return;
    }
    if (errno != EEXIST) break;
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  removeTree(path);
}

// Walks depth first, so that a folder is already emptied when rmdir reaches it, and does not
// follow links: a link is unlinked and its target stays. The callback returns 0 even where a
// removal failed, so that the walk goes on to the rest.
void removeTree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int type, struct FTW*) {
        if (type == FTW_DP) {
          chmod(p, 0700);
          rmdir(p);
        } else {
          unlink(p);
        }
        return 0;
      },
      64, FTW_DEPTH | FTW_PHYS);
}

// Makes each prefix that ends before a slash, then the whole path: "/a/b" gives "/a", then "/a/b".
// Starting at 1 skips the root's slash. Results are ignored, since most often a prefix exists
// already; a real failure shows when the caller uses the path.
void makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

// `mode` counts only when the file is created here, and the umask narrows it; an existing file is
// emptied and keeps its permissions.
void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("short write to " + path);
    }
    off += static_cast<size_t>(n);
  }
  close(fd);
}

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty asks exists() too.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat looks at the link itself, so a dangling link exists.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Sets the access time to the same value, and on a link changes the link, not its target.
void setMtime(const std::string& path, long long sec, long nsec) {
  struct timespec ts[2];
  ts[0].tv_sec = sec;
  ts[0].tv_nsec = nsec;
  ts[1] = ts[0];
  if (utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat " + path + ": " + std::strerror(errno));
  }
}

void writeScript(const std::string& dir, const std::string& name, const std::string& body) {
  writeFile(dir + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
}

// Folders show only through what they hold, so an empty one leaves no entry. Because of lstat, a
// link to a folder is listed as an entry and not walked into, which also keeps link cycles from
// recursing for ever.
std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> out;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat st;
      if (lstat((root + "/" + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        walk(r);
      } else {
        out.push_back(r);
      }
    }
    closedir(d);
  };
  walk("");
  std::sort(out.begin(), out.end());
  return out;
}

StartedProcess startProcess(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, const std::string& cwd) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool overridden = std::any_of(env.begin(), env.end(), [&](const std::string& o) {
      return o.substr(0, o.find('=')) == key;
    });
    if (!overridden) envStore.push_back(kv);
  }
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // The pointers go into envStore's own strings, so they are taken only once it has stopped
  // growing; a later insert could move the strings and leave them dangling.
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = argv;
  std::vector<char*> args;
  for (auto& s : argStore) args.push_back(s.data());
  args.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe ends out of the started program, apart from the copies dup2 puts
  // on 1 and 2, which do not carry the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must let go of the write ends, or its reads would never come to the end of the
  // output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  return StartedProcess{.pid = pid, .outFd = outPipe[0], .errFd = errPipe[0]};
}

ProcessResult finishProcess(StartedProcess& p) {
  return finishProcess(p, -1);
}

// Polls both pipes at once, since a child blocked on a full error pipe would never finish its
// output if that were read to the end first. A negative `timeoutMs` means no limit; the deadline
// computed from it is then not looked at.
ProcessResult finishProcess(StartedProcess& p, int timeoutMs) {
  ProcessResult res;
  struct pollfd fds[2] = {{p.outFd, POLLIN, 0}, {p.errFd, POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open = 2;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Once killed, what still holds the pipes gets a moment, then is left.
  auto drainUntil = std::chrono::steady_clock::time_point::max();
  while (open > 0) {
    int wait = -1;
    const auto now = std::chrono::steady_clock::now();
    if (timeoutMs >= 0 && !res.timedOut) {
      if (now >= deadline) {
        res.timedOut = true;
        // Only the child itself is killed. Processes it started may live on with the pipes open,
        // hence the two seconds of draining instead of waiting for the end of the output.
        kill(p.pid, SIGKILL);
        drainUntil = now + std::chrono::seconds(2);
      }
    }
    if (res.timedOut) {
      if (now >= drainUntil) break;
      wait = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil - now).count());
    } else if (timeoutMs >= 0) {
      // The cast cuts off fractions, so 1 is added: with 0.4 ms left, poll would otherwise get 0
      // and the loop would spin until the deadline.
      wait = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
    }
    const int ready = poll(fds, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips a negative descriptor and reports no events for it, so the other pipe can go
        // on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.termSignal = WTERMSIG(status);
  // The pid has been reaped and may be reused, and the descriptors are closed, so the caller's
  // handle is reset to -1 throughout.
  p = StartedProcess{};
  return res;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& cwd) {
  StartedProcess p = startProcess(argv, env, cwd);
  return finishProcess(p);
}

bool waitForFile(const std::string& path, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 5) {
    if (exists(path)) return true;
    usleep(5000);
  }
  // A last look after the final sleep; with a timeout of 0 it is the only one.
  return exists(path);
}

bool holdsOpen(pid_t pid, const std::string& dir) {
  std::error_code ec;
  // The links under /proc name resolved paths, so `dir` has to be resolved before comparing.
  const auto want = std::filesystem::canonical(dir, ec);
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    if (std::filesystem::read_symlink(e.path(), ec2) == want) return true;
  }
  return false;
}

bool enterPrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // The new namespace starts with the old one's propagation settings, so until everything below
  // the root is made private, a mount could still spread to the machine's.
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool isRoot() {
  return geteuid() == 0;
}

namespace {

// CRC-32 bit by bit, apart from camsweep's table.
uint32_t crc32Bitwise(const std::string& s) {
  uint32_t crc = 0xffffffffU;
  for (unsigned char b : s) {
    crc ^= b;
    // 0U - (crc & 1U) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // mixed in only for a set bit, without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

}  // namespace

// For example, "123456789" gives "9 cbf43926 123456789" and a newline; size and checksum leave the
// newline out.
std::string windowsLine(const std::string& rest) {
  return std::to_string(rest.size()) + " " + hex8(crc32Bitwise(rest)) + " " + rest + "\n";
}

// Only the first two spaces separate fields, so later ones stay in the rest. The fields are
// compared as text, so a size with a leading zero or a checksum in capitals does not hold. `rest`
// is left as it was on failure.
bool windowsCheckHolds(const std::string& line, std::string* rest) {
  const size_t a = line.find(' ');
  const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
  if (b == std::string::npos) return false;
  const std::string r = line.substr(b + 1);
  if (line.substr(0, a) != std::to_string(r.size()) ||
      line.substr(a + 1, b - a - 1) != hex8(crc32Bitwise(r))) {
    return false;
  }
  if (rest != nullptr) *rest = r;
  return true;
}

}  // namespace camsweep::testsupport
