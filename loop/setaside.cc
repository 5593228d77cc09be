#include "loop/setaside.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

#include "base/dir.h"
#include "base/path.h"

namespace camsweep {

std::string reportField(const std::string& report, std::string_view label) {
  const std::string marker = "\n" + std::string(label);
  size_t at = report.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return report.substr(at, report.find('\n', at) - at);
}

std::optional<Unreadable> blamedFile(const std::string& report) {
  if (!report.starts_with("panic: ")) return std::nullopt;
  const std::string first = report.substr(7, report.find('\n') - 7);
  const std::string step = reportField(report, "step:      ");
  const bool compareDidNotRun =
      report.find("\nnote:      compare could not run") != std::string::npos;
  bool blameSuccessor = false;
  if (first.starts_with("failed to identify ")) {
    // identify ran and could not read the file; not when it could not start or was killed.
    if (first.find(": (exit status ") == std::string::npos &&
        first.find(": no size in the output ") == std::string::npos) {
      return std::nullopt;
    }
  } else if (step.starts_with("reading the chunk's size")) {
    // The size identify printed does not parse.
  } else if (step.starts_with("compare's count did not parse") && !compareDidNotRun) {
    blameSuccessor = report.find("\nnote:      compare names the successor") != std::string::npos;
  } else {
    return std::nullopt;
  }
  auto path = unescapeControls(reportField(report, blameSuccessor ? "successor: " : "chunk:     "));
  if (!path || path->empty()) return std::nullopt;
  return Unreadable{.path = *path, .reason = first};
}

bool dueForSetAside(SetAsideWatch& w, const Unreadable& u, double now, double after) {
  struct stat st;
  if (::stat(u.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    w = SetAsideWatch{};
    return false;
  }
  const bool same = w.path == u.path && w.reason == u.reason && w.size == st.st_size &&
                    w.mtime.tv_sec == st.st_mtim.tv_sec && w.mtime.tv_nsec == st.st_mtim.tv_nsec;
  if (!same) {
    w = SetAsideWatch{
        .path = u.path, .reason = u.reason, .since = now, .size = st.st_size, .mtime = st.st_mtim};
    return false;
  }
  return now - w.since >= after;
}

bool isNewestChunk(const std::string& path) {
  const std::string dir = dirName(path), name = baseName(path);
  DirReader d = readDir(Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!isOpen(d)) return true;  // cannot tell: leave it
  DirEntry e;
  while (nextEntry(d, e).value_or(false)) {
    if (e.type == DT_DIR) continue;
    if (name < e.name) return false;
  }
  return true;
}

}  // namespace camsweep
