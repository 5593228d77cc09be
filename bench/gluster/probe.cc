// What a host sees at once of what another host wrote on a shared file system, through each
// way of reading there is: a writer (one host) and a reader (another) take turns through two
// FIFOs (bench/gluster/cache runs them on the GlusterFS bed). For each way, 20 tries: the reader
// warms its caches (opens, locks and reads the file as a pass does), the writer appends a line
// under an exclusive flock and flushes it, and the reader, at once, under a shared flock, reads
// the file that way and says whether the line is there (and whether the size it was told is
// right). Then the same for a file written in place (same size, fixed offsets), for a lock
// file's header written by the writer into a file that the reader met empty, and for a file
// renamed over while the reader holds it open (what its name and its old descriptor say).
// A read that misses says on standard error what it read.
//
//   probe writer DIR TO_READER FROM_READER     (on one host)
//   probe reader DIR TO_READER FROM_READER     (on the other)
//
// PROBE_FIRST_WAY=N starts the appends' table at way N; PROBE_RENAME_ONLY=1 runs the renaming
// alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kTries = 20;
constexpr size_t kLine = 32;

void die(const char* what) {
  std::fprintf(stderr, "probe: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

// An OFD lock of `type` of the first `len` bytes (0: all), waited for.
void ofdLock(int fd, short type, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_len = len;
  if (::fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &fl) != 0) die("ofd lock");
}

std::string lineOf(int i) {
  char b[64];
  std::snprintf(b, sizeof b, "line %06d of the windows file.", i);
  std::string s(b);
  s.resize(kLine - 1, '.');
  return s + "\n";
}

// Reads from `fd` at `off` until pread returns 0, or up to `limit` bytes when limit >= 0.
std::string readOn(int fd, off_t off, long limit, bool aligned) {
  std::string out;
  void* raw = nullptr;
  if (posix_memalign(&raw, 4096, 1 << 16) != 0) die("memalign");
  char* buf = static_cast<char*>(raw);
  for (;;) {
    size_t want = 1 << 16;
    if (limit >= 0 && static_cast<long>(out.size()) >= limit) break;
    if (limit >= 0 && !aligned) want = std::min<size_t>(want, limit - out.size());
    ssize_t n = ::pread(fd, buf, want, off + static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("pread");
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (aligned) break;  // one aligned read holds all of a small file
  }
  std::free(raw);
  if (limit >= 0 && static_cast<long>(out.size()) > limit) out.resize(limit);
  return out;
}

std::string readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open");
  if (::flock(fd, LOCK_SH) != 0) die("flock");
  std::string s = readOn(fd, 0, -1, false);
  ::close(fd);
  return s;
}

const char* const kWays[] = {
    "fstat, pread to its size",         "fstat, pread until 0",
    "statx FORCE_SYNC, pread to 0",     "fsync, fstat, pread until 0",
    "fdatasync, fstat, pread to 0",     "fsync, statx FORCE_SYNC, pread",
    "O_DIRECT, pread until 0",          "fadvise DONTNEED, pread to 0",
    "SEEK_HOLE size, pread to 0",       "O_DIRECT, SEEK_HOLE size, pread",
    "fd held open, fstat, pread",       "OFD read lock, pread until 0",
    "SEEK_HOLE size (size only)",       "O_DIRECT, fsync+statx, pread",
    "fsync+statx, F_SETFL O_DIRECT",    "fsync+statx, /proc/self/fd O_DIRECT",
    "as 14, read again until its size",
};
constexpr int kWayCount = sizeof kWays / sizeof kWays[0];

int heldFd = -1;

// Reads `path` as way `w`; returns what it read.
std::string readAs(int w, const std::string& path, long* sizeSeen) {
  const bool direct = w == 6 || w == 9 || w == 13;
  int fd = w == 10 ? heldFd : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
  if (fd < 0) die("open");
  if (w == 11) {
    ofdLock(fd, F_RDLCK, 0);
  } else if (::flock(fd, LOCK_SH) != 0) {
    die("flock");
  }
  struct stat st;
  long limit = -1;
  if (w == 3 || w == 5 || w == 13 || w == 14 || w == 15 || w == 16) (void)::fsync(fd);
  if (w == 4) (void)::fdatasync(fd);
  if (w == 7) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (w == 2 || w == 5 || w == 13 || w == 14 || w == 15 || w == 16) {
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx) != 0) die("statx");
    *sizeSeen = static_cast<long>(sx.stx_size);
  } else {
    if (::fstat(fd, &st) != 0) die("fstat");
    *sizeSeen = st.st_size;
  }
  if (w == 0) limit = st.st_size;
  if (w == 8 || w == 9 || w == 12) {
    off_t end = ::lseek(fd, 0, SEEK_HOLE);
    if (end < 0) die("SEEK_HOLE");
    *sizeSeen = end;
    if (w == 9) limit = end;
  }
  int rfd = fd;
  if (w == 14 || w == 16) {
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_DIRECT) != 0) die("setfl");
  }
  if (w == 15) {
    rfd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (rfd < 0) die("proc open");
  }
  std::string s = w == 12 ? std::string() : readOn(rfd, 0, limit, direct || w >= 14);
  for (int again = 0; w == 16 && static_cast<long>(s.size()) < *sizeSeen && again < 300; ++again) {
    usleep(10000);
    s = readOn(rfd, 0, limit, true);
    if (again == 299 || static_cast<long>(s.size()) >= *sizeSeen)
      std::fprintf(stderr, "again %d\n", again + 1);
  }
  if (rfd != fd) ::close(rfd);
  if (w == 11) {
    ofdLock(fd, F_UNLCK, 0);
  } else {
    (void)::flock(fd, LOCK_UN);
  }
  if (w != 10) ::close(fd);
  return s;
}

FILE* openFifo(const char* p, const char* mode) {
  FILE* f = std::fopen(p, mode);
  if (f == nullptr) die(p);
  setvbuf(f, nullptr, _IOLBF, 0);
  return f;
}

void appendLine(const std::string& path, int i) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) die("open");
  if (::flock(fd, LOCK_EX) != 0) die("flock");
  const std::string l = lineOf(i);
  if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) die("write");
  if (::fdatasync(fd) != 0) die("fdatasync");
  (void)::flock(fd, LOCK_UN);
  ::close(fd);
}

int writer(const std::string& dir, const char* toReader, const char* fromReader) {
  FILE* to = openFifo(toReader, "w");
  FILE* from = openFifo(fromReader, "r");
  char reply[256];
  auto ask = [&](const std::string& cmd) {
    std::fprintf(to, "%s\n", cmd.c_str());
    if (std::fgets(reply, sizeof reply, from) == nullptr) die("reader gone");
    return std::string(reply);
  };
  const std::string file = dir + "/appended";
  if (std::getenv("PROBE_RENAME_ONLY") == nullptr) {
    const int firstWay =
        std::getenv("PROBE_FIRST_WAY") ? std::atoi(std::getenv("PROBE_FIRST_WAY")) : 0;
    int n = 0;
    for (int i = 0; i < 4; ++i) appendLine(file, n++);
    ask("hold " + file);
    std::printf("%-34s %s\n", "way of reading (after an append)",
                "line seen at once, size seen at once");
    for (int w = firstWay; w < kWayCount; ++w) {
      int seen = 0, sized = 0;
      for (int t = 0; t < kTries; ++t) {
        ask("warm " + file);
        appendLine(file, n++);
        std::string r = ask("try " + std::to_string(w) + " " + std::to_string(n) + " " + file);
        int a = 0, b = 0;
        std::sscanf(r.c_str(), "%d %d", &a, &b);
        seen += a;
        sized += b;
      }
      std::printf("%-34s %2d/%d  %2d/%d\n", kWays[w], seen, kTries, sized, kTries);
    }
    // Written in place: 4 lines, the second rewritten with another text each time.
    const std::string inplace = dir + "/inplace";
    {
      int fd = ::open(inplace.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      for (int i = 0; i < 4; ++i) (void)!::write(fd, lineOf(i).data(), kLine);
      ::fdatasync(fd);
      ::close(fd);
    }
    ask("hold " + inplace);
    std::printf("\n%-34s %s\n", "way of reading (written in place)", "new bytes seen at once");
    for (int w : {0, 1, 2, 5, 6, 7, 10, 11, 13}) {
      int seen = 0;
      for (int t = 0; t < kTries; ++t) {
        ask("warm " + inplace);
        const int v = 1000 + w * 100 + t;
        int fd = ::open(inplace.c_str(), O_RDWR | O_CLOEXEC);
        if (::flock(fd, LOCK_EX) != 0) die("flock");
        if (::pwrite(fd, lineOf(v).data(), kLine, kLine) != static_cast<ssize_t>(kLine))
          die("pwrite");
        ::fdatasync(fd);
        (void)::flock(fd, LOCK_UN);
        ::close(fd);
        std::string r =
            ask("inplace " + std::to_string(w) + " " + std::to_string(v) + " " + inplace);
        seen += std::atoi(r.c_str());
      }
      std::printf("%-34s %2d/%d\n", kWays[w], seen, kTries);
    }
    // A lock file's header: the reader meets the file empty, the writer then writes its 32 bytes
    // under an OFD write lock of them and flushes; the reader takes that lock and reads.
    std::printf("\n%-34s %s\n", "way of reading (a new file's header)", "header seen at once");
    for (int w : {0, 1, 2, 5, 6, 13}) {
      int seen = 0;
      for (int t = 0; t < kTries; ++t) {
        const std::string lf = dir + "/lock." + std::to_string(w) + "." + std::to_string(t);
        int fd = ::open(lf.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
        if (fd < 0) die("open lock");
        ask("empty " + lf);
        ofdLock(fd, F_WRLCK, 32);
        const std::string h = lineOf(t);
        if (::pwrite(fd, h.data(), kLine, 0) != static_cast<ssize_t>(kLine)) die("pwrite");
        ::fdatasync(fd);
        ofdLock(fd, F_UNLCK, 32);
        std::string r = ask("header " + std::to_string(w) + " " + std::to_string(t) + " " + lf);
        seen += std::atoi(r.c_str());
        ::close(fd);
      }
      std::printf("%-34s %2d/%d\n", kWays[w], seen, kTries);
    }
  }
  // A file renamed over: the reader holds the old one open (warmed); the writer, holding the
  // old one's exclusive flock, renames a new file over the name. The reader then asks at once
  // what the name and its old descriptor say.
  std::printf(
      "\n%s\n",
      "a file renamed over: old inode by name (ms), old fd's errno/nlink after fsync+statx");
  for (int t = 0; t < 10; ++t) {
    const std::string name = dir + "/renamed";
    appendLine(name, t);
    ask("hold " + name);
    ask("warm " + name);
    const std::string tmp = dir + "/.renamed.tmp";
    int old = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (::flock(old, LOCK_EX) != 0) die("flock");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    (void)!::write(fd, lineOf(900 + t).data(), kLine);
    ::fdatasync(fd);
    ::close(fd);
    if (::rename(tmp.c_str(), name.c_str()) != 0) die("rename");
    ::close(old);
    std::string r = ask("renamed " + name);
    std::printf("  %s", r.c_str());
  }
  std::fprintf(to, "end\n");
  return 0;
}

int reader(const char* toReader, const char* fromReader) {
  FILE* in = openFifo(toReader, "r");
  FILE* out = openFifo(fromReader, "w");
  char cmd[4096];
  while (std::fgets(cmd, sizeof cmd, in) != nullptr) {
    char verb[32], path[4000];
    int w = 0, n = 0;
    if (std::sscanf(cmd, "%31s", verb) != 1) continue;
    if (std::strcmp(verb, "end") == 0) break;
    if (std::strcmp(verb, "hold") == 0) {
      std::sscanf(cmd, "%*s %3999s", path);
      if (heldFd >= 0) ::close(heldFd);
      heldFd = ::open(path, O_RDONLY | O_CLOEXEC);
      std::fprintf(out, "ok\n");
    } else if (std::strcmp(verb, "warm") == 0) {
      std::sscanf(cmd, "%*s %3999s", path);
      (void)readWhole(path);
      std::fprintf(out, "ok\n");
    } else if (std::strcmp(verb, "try") == 0) {
      std::sscanf(cmd, "%*s %d %d %3999s", &w, &n, path);
      long size = -1;
      const std::string s = readAs(w, path, &size);
      const size_t want = static_cast<size_t>(n) * kLine;
      const bool line = s.size() == want && s.compare(want - kLine, kLine, lineOf(n - 1)) == 0;
      if (!line)
        std::fprintf(stderr, "way %d: read %zu of %zu, size seen %ld\n", w, s.size(), want, size);
      std::fprintf(out, "%d %d\n", line ? 1 : 0, size == static_cast<long>(want) ? 1 : 0);
    } else if (std::strcmp(verb, "inplace") == 0) {
      std::sscanf(cmd, "%*s %d %d %3999s", &w, &n, path);
      long size = -1;
      const std::string s = readAs(w, path, &size);
      std::fprintf(out, "%d\n", s.size() >= 2 * kLine && s.compare(kLine, kLine, lineOf(n)) == 0);
    } else if (std::strcmp(verb, "renamed") == 0) {
      std::sscanf(cmd, "%*s %3999s", path);
      struct stat held;
      (void)::fstat(heldFd, &held);
      struct timespec a, b;
      clock_gettime(CLOCK_MONOTONIC, &a);
      std::string first;
      int firstErr = 0, exclErr = 0;
      bool listed = false;
      for (int polls = 0;; ++polls) {
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0) (void)::fstat(fd, &st);
        if (fd >= 0) ::close(fd);
        if (polls == 0) {
          firstErr = fd < 0 ? errno : 0;
          first = fd < 0 ? "failed" : st.st_ino == held.st_ino ? "old" : "new";
          int x = ::open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          exclErr = x < 0 ? errno : 0;
          if (x >= 0) ::close(x);
          std::string dirPath(path);
          dirPath.resize(dirPath.rfind('/'));
          if (DIR* d = ::opendir(dirPath.c_str())) {
            while (dirent* e = ::readdir(d))
              listed = listed || std::strcmp(e->d_name, "renamed") == 0;
            ::closedir(d);
          }
        }
        if (fd >= 0 && st.st_ino != held.st_ino) break;
        if (polls > 5000) break;
        usleep(1000);
      }
      clock_gettime(CLOCK_MONOTONIC, &b);
      const double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
      errno = 0;
      const int fe = ::fsync(heldFd) != 0 ? errno : 0;
      struct statx sx {};
      const int se = ::statx(heldFd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_NLINK, &sx) != 0
                         ? errno
                         : 0;
      long hole = ::lseek(heldFd, 0, SEEK_HOLE);
      int he = hole < 0 ? errno : 0;
      std::fprintf(out,
                   "first open: %s (errno %d; O_EXCL errno %d; listed %d); new inode by name after "
                   "%.0f ms; fsync errno %d, statx errno %d nlink %u; SEEK_HOLE %ld errno %d\n",
                   first.c_str(), firstErr, exclErr, listed ? 1 : 0, ms, fe, se, sx.stx_nlink, hole,
                   he);
    } else if (std::strcmp(verb, "empty") == 0) {
      std::sscanf(cmd, "%*s %3999s", path);
      (void)readWhole(path);  // the file met empty: size 0 in this host's caches
      std::fprintf(out, "ok\n");
    } else if (std::strcmp(verb, "header") == 0) {
      std::sscanf(cmd, "%*s %d %d %3999s", &w, &n, path);
      const bool direct = w == 6 || w == 13;
      int fd = ::open(path, O_RDWR | O_CLOEXEC | (direct ? O_DIRECT : 0));
      if (fd < 0) die("open header");
      ofdLock(fd, F_WRLCK, 32);
      struct statx sx;
      if (w == 5 || w == 13) (void)::fsync(fd);
      if (w == 2 || w == 5 || w == 13)
        (void)::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx);
      struct stat st;
      (void)::fstat(fd, &st);
      const std::string s = readOn(fd, 0, w == 0 ? st.st_size : -1, direct);
      ofdLock(fd, F_UNLCK, 32);
      ::close(fd);
      std::fprintf(out, "%d\n", s.size() >= kLine && s.compare(0, kLine, lineOf(n)) == 0);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: probe writer|reader DIR TO_READER FROM_READER\n");
    return 64;
  }
  if (std::strcmp(argv[1], "writer") == 0) return writer(argv[2], argv[3], argv[4]);
  return reader(argv[3], argv[4]);
}
