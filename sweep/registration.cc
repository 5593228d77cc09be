#include "sweep/registration.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/dir.h"
#include "base/fd.h"
#include "base/path.h"

namespace camsweep {
namespace {

constexpr std::string_view kFirstLine = "camsweep-loop 1\n";
// A registration is a few paths: anything longer is not one.
constexpr size_t kMostText = size_t{64} * 1024;

// The line "WORD PATH\n" at `at` of `text`, its path unescaped; `at` moves past it.
std::optional<std::string> field(std::string_view text, std::string_view word, size_t& at) {
  const size_t nl = text.find('\n', at);
  if (nl == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(at, nl - at);
  if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ') {
    return std::nullopt;
  }
  at = nl + 1;
  auto path = unescapeControls(line.substr(word.size() + 1));
  if (!path || (!path->empty() && (*path)[0] != '/')) return std::nullopt;
  return path;
}

// The name of a user, or its number where it has none.
std::string userName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return pw.pw_name;
  }
  return std::to_string(uid);
}

// A folder or file of the runtime folder that no one but root and this pass's own user can
// have written.
bool trusted(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Why the registration at `file` is not taken on trust, `what` (the file, or its folder, of
// status `st`) being another user's or open to group or others: the loop's files are then never
// used, and the pass does not run beside it.
Error untrusted(const ServiceFiles& f, const std::string& file, const std::string& what,
                const struct stat& st) {
  const std::string said = "camsweep-loop sweeps " + escapeControls(f.root) + " (" +
                           escapeControls(file) + "), but " + escapeControls(what);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return newError(said +
                    " may be written by group or others: its files are not trusted; stop the "
                    "service before a pass by hand, or name its files in CAMSWEEP_WINDOWS and "
                    "CAMSWEEP_LOCK_FILE");
  }
  return newError(said + " belongs to user " + userName(st.st_uid) +
                  ": a pass by hand beside it runs as that user, or the service is stopped first");
}

// Whether this user can write `file`, or make it where it is missing.
Status writable(const std::string& file) {
  if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    if (::faccessat(AT_FDCWD, dirName(file).c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
    err = errno;
  }
  return fail(sysError(err));
}

Status writableFiles(const ServiceFiles& f) {
  for (const auto& [what, file] :
       {std::pair{"windows file", &f.windows}, std::pair{"lock file", &f.lockFile}}) {
    if (file->empty()) continue;
    if (auto w = writable(*file); !w) {
      return fail(
          errorf("camsweep-loop sweeps %s: its %s %s cannot be written by this user: %w; "
                 "a pass by hand beside it runs as the service's user, or the service is "
                 "stopped first",
                 escapeControls(f.root), what, escapeControls(*file), w.error()));
    }
  }
  return {};
}

// The text of the file open as `fd`, read until its end or past kMostText bytes: a text that
// long is not a registration.
Result<std::string> readText(int fd, const std::string& file) {
  std::string text;
  char buf[4096];
  while (text.size() <= kMostText) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fileError("read", file, errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The registration `name` of the folder open as `dirFd` (the path `dir`, of status `dirSt`),
// when a loop of the root `rootKey` holds it; none for a file left by a loop that ended, gone
// meanwhile, or of another root.
Result<std::optional<ServiceFiles>> liveRegistration(int dirFd, const std::string& dir,
                                                     const struct stat& dirSt,
                                                     const std::string& name,
                                                     const std::string& rootKey) {
  const std::string file = joinPath(dir, name);
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // Removed since the listing, or a link, which no loop makes.
    if (errno == ENOENT || errno == ELOOP) return std::nullopt;
    return fail(fileError("read", file, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(fileError("read", file, errno));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  for (;;) {
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;  // its loop has ended
    if (errno == EWOULDBLOCK) break;
    if (errno != EINTR) return fail(fileError("lock", file, errno));
  }
  auto text = readText(fd.get(), file);
  if (!text) return fail(text.error());
  auto f = parseRegistration(*text);
  if (!f) return fail(errorf("read %s: not a registration of camsweep-loop", escapeControls(file)));
  if (f->root != rootKey) return std::nullopt;
  if (!trusted(dirSt)) return fail(untrusted(*f, file, dir, dirSt));
  if (!trusted(st)) return fail(untrusted(*f, file, file, st));
  return f;
}

}  // namespace

std::string runtimeFolder() {
  const char* v = std::getenv(kRuntimeVariable);
  return v != nullptr && *v != 0 ? v : kRuntimeDefault;
}

std::string registrationPrefix(std::string_view rootKey) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : rootKey) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(17, '.');
  for (int i = 15; i >= 0; --i, h >>= 4) s[static_cast<size_t>(i)] = kHex[h & 15];
  return s;
}

std::string registrationText(const ServiceFiles& f) {
  return std::string(kFirstLine) + "root " + escapeControls(f.root) + "\nwindows " +
         escapeControls(f.windows) + "\nlock " + escapeControls(f.lockFile) + "\n";
}

std::optional<ServiceFiles> parseRegistration(std::string_view text) {
  if (!text.starts_with(kFirstLine)) return std::nullopt;
  size_t at = kFirstLine.size();
  auto root = field(text, "root", at);
  if (!root || root->empty()) return std::nullopt;
  auto windows = field(text, "windows", at);
  if (!windows) return std::nullopt;
  auto lock = field(text, "lock", at);
  if (!lock || at != text.size()) return std::nullopt;
  return ServiceFiles{.root = *root, .windows = *windows, .lockFile = *lock};
}

Result<std::optional<ServiceFiles>> findService(const std::string& dir,
                                                const std::string& rootKey) {
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == ENOENT) return std::nullopt;  // no loop has run since the machine started
    return fail(fileError("read", dir, errno));
  }
  struct stat dirSt;
  if (::fstat(folder.get(), &dirSt) != 0) return fail(fileError("read", dir, errno));
  const std::string prefix = registrationPrefix(rootKey);
  std::optional<ServiceFiles> found;
  DirReader r = readDir(folder.get());
  for (DirEntry e;;) {
    auto more = nextEntry(r, e);
    if (!more) return fail(errorf("read %s: %w", escapeControls(dir), more.error()));
    if (!*more) break;
    // "HASH.PID": the names a loop writes under ("HASH.PID.new") are not registrations yet.
    const std::string_view pid = e.name.substr(std::min(e.name.size(), prefix.size()));
    if (!e.name.starts_with(prefix) || pid.empty() ||
        pid.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    auto live = liveRegistration(folder.get(), dir, dirSt, std::string(e.name), rootKey);
    if (!live) return fail(live.error());
    std::optional<ServiceFiles>& one = *live;
    if (!one.has_value()) continue;
    if (found && (found->windows != one->windows || found->lockFile != one->lockFile)) {
      return fail(newError("camsweep-loop sweeps " + escapeControls(rootKey) +
                           " more than once, with different windows or lock files: a pass by "
                           "hand cannot keep to all of them"));
    }
    found = std::move(one);
  }
  if (found) {
    if (auto w = writableFiles(*found); !w) return fail(w.error());
  }
  return found;
}

}  // namespace camsweep
