// camsweep-loop as a process: the stop signals it reads, the camsweep it runs, and a tree that
// appears after it started.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "loop/state.h"

namespace camsweep {

// camsweep beside this program.
std::string camsweepPath();

// The comparison worker for the passes: the loop's own CAMSWEEP_ENGINE when it is set (set but
// empty: none), else camsweep-engine where the package installs it as seen from this program,
// when it is there; else none.
std::string enginePath();

// SIGTERM (systemctl stop), SIGINT and SIGHUP (a terminal that went away) end the loop after the
// passes under way have been interrupted: they are blocked, and read from the returned
// descriptor, so that no handler runs. SIGCHLD is put back to its default.
Result<Fd> setUpProcess();

// A tree that was missing when the loop started, and has appeared since: under a service's
// sandbox it appears read-only, and only a new start binds it writable. True when the loop
// should end so that the service manager starts it again.
bool treeAppeared(Loop& l);

}  // namespace camsweep
