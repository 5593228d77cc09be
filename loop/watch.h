// Changes in the recording tree, as the kernel tells them (inotify): camera folders made,
// removed or renamed in the root, and chunks made, written, removed or renamed in a camera
// folder. What the kernel does not tell (a change made on another host of a network file
// system, a watch it refused, events it dropped) is found by the loop's rescan: this is only how
// a change is seen sooner.
#pragma once

#include <map>
#include <set>
#include <string>

#include "base/fd.h"

namespace camsweep {

struct TreeWatch {
  Fd fd;  // the inotify instance; invalid where the kernel gives none
  std::string root;
  int rootWd = -1;                      // -1: the root is not watched
  std::map<int, std::string> cameraOf;  // a watch's camera folder, by name
  std::map<std::string, int> watchOf;
};

// What the watches told since the last look.
struct TreeChanges {
  bool root = false;            // an entry of the root was made, removed or renamed
  bool lost = false;            // events were dropped, or the root itself went: look at everything
  std::set<std::string> named;  // root entries made, removed or renamed, by name
  std::set<std::string> changed;  // camera folders whose entries changed
};

// An instance for `root`, with the root watched where it can be; none (`fd` invalid) where the
// kernel refuses one (the per-user limit of instances).
TreeWatch openTreeWatch(const std::string& root);

// Watches the root again, where its watch was refused or lost; true when it is watched.
bool watchRoot(TreeWatch& w);

// Watches the camera folder `name` of the root (never through a link), in place of a watch
// of a folder that had the name before; false when it is not watched (no instance, the
// per-user watch limit, a folder gone).
bool watchCamera(TreeWatch& w, const std::string& name);
bool watchesCamera(const TreeWatch& w, const std::string& name);

// Lets the watch of the camera folder `name` go.
void unwatchCamera(TreeWatch& w, const std::string& name);

// Takes in the events that have come, without waiting.
TreeChanges readChanges(TreeWatch& w);

}  // namespace camsweep
