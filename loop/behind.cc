#include "loop/behind.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/dir.h"
#include "base/path.h"
#include "loop/output.h"
#include "loop/progress.h"
#include "sweep/sweep.h"

namespace camsweep {
namespace {

constexpr double kGrowing = 600;  // the count keeps growing this long: a warning
// A camera that keeps up shows one chunk more now and then (the upload under way when
// counted): growth must be larger than that.
constexpr long long kJitter = 1;

// The likely cause of a camera's growth, as the warning words it, and a short key for it.
std::pair<std::string, std::string> causeOf(const std::string& cam, const CameraCount& c,
                                            const PassContext& passes) {
  const std::string stem = c.newest.substr(0, c.newest.find('.'));
  if (!c.newest.empty() && cam.find(stem) != std::string::npos) {
    return {"stem", escapeControls(cam) + " is never swept: its newest chunk's stem \"" +
                        escapeControls(stem) + "\" occurs in its path"};
  }
  if (std::find(passes.failing.begin(), passes.failing.end(), cam) != passes.failing.end()) {
    return {"failing", "its passes fail (see its failure report)"};
  }
  if (passes.allBusy) {
    return {"busy", "all " + std::to_string(passes.jobs) +
                        " workers have been busy for 10 minutes: the box is at its limit (see "
                        "the sizing in doc/operations.md)"};
  }
  return {"unknown", ""};
}

}  // namespace

std::optional<CameraCount> countCamera(int rootFd, const std::string& root,
                                       const std::string& name) {
  DirReader folder = readDir(openSubfolder(rootFd, name));
  if (!isOpen(folder)) return std::nullopt;
  CameraCount c;
  DirEntry e;
  for (;;) {
    auto more = nextEntry(folder, e);
    if (!more) return c;  // what was read of it, and nothing known of what a pass would walk
    if (!*more) break;
    if (isFolderEntry(folder.fd, e).value_or(false)) continue;
    ++c.waiting;
    if (newerChunk(e.name, c.newest)) c.newest = e.name;
  }
  c.walkable = 0;
  if (c.waiting < 2) return c;
  // Read again for the chunks a pass would walk, by the pass's own rule on the paths it would
  // list, up to two: enough to tell whether it has a pair to walk, without holding the names.
  if (::lseek(folder.fd, 0, SEEK_SET) != 0) {
    c.walkable = -1;
    return c;
  }
  folder.offset = folder.length = 0;
  const std::string cam = joinPath(root, name);
  const std::string newest = joinPath(cam, c.newest);
  while (c.walkable < 2) {
    auto more = nextEntry(folder, e);
    if (!more) {
      c.walkable = -1;
      break;
    }
    if (!*more) break;
    if (isFolderEntry(folder.fd, e).value_or(false)) continue;
    const std::string path = joinPath(cam, e.name);
    if (path != newest && !chunksToWalk({path, newest}).empty()) ++c.walkable;
  }
  return c;
}

std::map<std::string, CameraCount> countCameras(const std::string& root) {
  // A count: a folder that cannot be read (or read further) counts what was read of it.
  std::map<std::string, CameraCount> out;
  DirReader top = readDir(Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!isOpen(top)) return out;
  DirEntry cam;
  while (nextEntry(top, cam).value_or(false)) {
    if (!isFolderEntry(top.fd, cam).value_or(false)) continue;
    const std::string name(cam.name);
    if (auto c = countCamera(top.fd, root, name)) out[joinPath(root, name)] = std::move(*c);
  }
  return out;
}

std::vector<BehindLine> watchCameras(BehindWatch& w, const std::map<std::string, CameraCount>& now,
                                     double at, const PassContext& passes) {
  std::vector<BehindLine> lines;
  for (auto it = w.history.begin(); it != w.history.end();) {
    it = now.contains(it->first) ? std::next(it) : w.history.erase(it);
  }
  for (const auto& [cam, c] : now) {
    auto& h = w.history[cam];
    // A fall ends the growth: the history starts again from here.
    const bool fell = !h.empty() && c.waiting < h.back().second;
    if (fell) h.clear();
    h.emplace_back(at, c.waiting);
    while (h.size() > 1 && h[1].first <= at - kGrowing) h.pop_front();
    const bool growing = h.front().first <= at - kGrowing && c.waiting > h.front().second + kJitter;
    if (growing) {
      auto [key, cause] = causeOf(cam, c, passes);
      double& last = w.warnedAt.try_emplace({cam, key}, -1e18).first->second;
      if (sayAgain(last, at, kWarnEvery)) {
        std::string text = "falling behind: " + escapeControls(cam) + " has " + grouped(c.waiting) +
                           " chunks waiting, +" + grouped(c.waiting - h.front().second) +
                           " in 10 minutes";
        if (!cause.empty()) text += "; " + cause;
        lines.push_back({true, text + "\n"});
      }
      w.behind.insert(cam);
    } else if (fell && w.behind.contains(cam)) {
      w.behind.erase(cam);
      lines.push_back({false, escapeControls(cam) + " keeps up again: " + grouped(c.waiting) +
                                  " chunks waiting\n"});
    }
  }
  return lines;
}

}  // namespace camsweep
