// Cameras that another holds: the warning for one held long, and the lock file's permissions,
// which decide who may learn where each camera's byte lies.
#pragma once

#include <string>

#include "loop/output.h"

namespace camsweep {

// Says, as a warning, that the camera folder `camera` has been busy (another pass held it at
// each try of the loop's) since `since`, once that has lasted `after` seconds (0: never), and
// again each kWarnEvery while it lasts; a camera held anew, after a pass that held it, is
// told of anew. `warnedAt` keeps when it was last told (-1e18 at first). True when it said so.
bool warnHeld(const Output& say, const std::string& camera, double since, double& warnedAt,
              double t, double after);

// Warns, once, when the lock file `file` may be read or written by other users than its owner
// and group: its header's key would tell them where each camera's byte lies (and a writer may
// change it). Nothing when there is no such file yet (the passes make it without such
// permissions) or it cannot be looked at (the passes say why).
void warnLockFileMode(const std::string& file, const Output& say);

}  // namespace camsweep
