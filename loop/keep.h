// What camsweep-loop keeps aside so that the passes get past it: a file whose content keeps
// failing them (into the movement tree, as a moved chunk, in a process of its own so that the
// loop goes on meanwhile), and a windows file that cannot be read (as FILE.bad).
#pragma once

#include <optional>
#include <string>

#include "base/children.h"
#include "base/error.h"
#include "loop/output.h"
#include "loop/setaside.h"
#include "sweep/record.h"

namespace camsweep {

// A windows file that cannot be read as a whole (a version line not ours, not a regular file)
// is kept aside as FILE.bad, under its lock so that no pass adds to it meanwhile, and stays there
// for a person to look at; the passes then start afresh. `reason` is the pass's error. False
// (with a warning) when it cannot be kept aside; true, with one warning, when it was.
bool keepWindowsAside(const std::string& file, const std::string& reason, const Output& say);

// What keeping a file aside needs: the file (as the pass names it), the tree, and the movement
// that its predecessor showed against it, if the camera's last movement was that.
struct KeepRequest {
  std::string root;
  std::string camera;  // the camera folder's name in the root
  Unreadable file;
  std::string why;       // the reason in words, for the line
  std::string windows;   // the windows file; "" when none is kept
  std::string lockFile;  // the lock file of hosts that share the tree; "" when none
  std::optional<Movement> movement;
};

// A keep-aside under way, in a child process of its own: it holds the camera's lock, moves the
// file into the movement tree at the place a moved chunk would take (a link as the link itself,
// never what it leads to), writes "keeping unreadable PATH as DEST: WHY" (a warning), and, when the
// file's predecessor opened the camera's window only because of it (its movement was against
// the damaged file and the window is still that movement's), puts the window back as it was.
// The child is killed with the loop, which loses nothing: the file stays whole where it was
// until its copy is.
struct KeepAside {
  KeepRequest req;
  WatchedChild child;   // watched in the loop's wait; its pipe carries why it failed
  std::string failure;  // what it wrote, once finished
};

// Starts it. Error: "fork: REASON".
Result<KeepAside> startKeepAside(KeepRequest req, const Output& say);

// Whether the child has ended (or can no longer be waited for).
bool keepAsideOver(const KeepAside& k);

// How it ended, once it is over (the child reaped here).
enum class Kept { kept, failed, busy };
Kept finishKeepAside(KeepAside& k);

}  // namespace camsweep
