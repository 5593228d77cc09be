// Cameras that fall behind: camsweep-loop counts the chunks waiting in each camera folder at
// most once a minute and says, once an hour at most per camera and cause, when a camera's
// count has kept growing for 10 minutes, with the likely cause where it can tell, and once
// when it keeps up again.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace camsweep {

// One camera folder as counted: its chunks, the name of the newest (the last in byte order),
// and how many of them a pass would walk (those whose path does not hold the newest chunk's
// stem), counted up to 2; -1 when the folder could not be read to its end.
struct CameraCount {
  long long waiting = 0;
  std::string newest;
  long long walkable = -1;
};

// The camera folders of `root` by path (the root joined with the name, as camsweep lists
// them); empty when the root cannot be read.
std::map<std::string, CameraCount> countCameras(const std::string& root);

// The camera folder `name` of the root open as `rootFd` (whose path is `root`); nothing when
// it cannot be opened.
std::optional<CameraCount> countCamera(int rootFd, const std::string& root,
                                       const std::string& name);

// What the loop knows of its passes when it looks.
struct PassContext {
  // The camera folders (by path) whose last pass failed.
  std::vector<std::string> failing;
  // Whether every worker has been busy, none waiting for lack of work, since the camera's
  // count began to grow; and how many workers there are.
  bool allBusy = false;
  int jobs = 1;
};

struct BehindWatch {
  std::map<std::string, std::deque<std::pair<double, long long>>> history;
  std::map<std::pair<std::string, std::string>, double> warnedAt;
  std::set<std::string> behind;
};

// Takes in a count made at `now` (seconds) and returns the lines to write: warnings
// ("falling behind: ...") and recoveries ("... keeps up again: ...").
struct BehindLine {
  bool warning = true;
  std::string text;
};
std::vector<BehindLine> watchCameras(BehindWatch& w, const std::map<std::string, CameraCount>& now,
                                     double at, const PassContext& passes);

}  // namespace camsweep
