// camsweep-loop's registration in the runtime folder (sweep/registration.h): written as the loop
// starts, held locked while it runs, removed at its end, so that a pass run by hand over the
// same tree finds the windows and lock files of this loop's passes and keeps to them.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "loop/output.h"
#include "sweep/registration.h"

namespace camsweep {

// The registration a loop holds: its file, open and locked; invalid: none.
struct LoopRegistration {
  Fd fd;
  std::string path;
};

// Registers the loop of `files.root` in the folder `dir` (made, mode 0755, where it is missing),
// its paths made absolute: written under "NAME.new" beside it, locked, renamed into place.
// Registrations of the same root that no running loop holds are removed first. Errors: "mkdir
// DIR: ...", "open FILE: ...", "lock FILE: ...", "write FILE: ...", "rename FILE: ...".
Result<LoopRegistration> writeRegistration(const std::string& dir, ServiceFiles files);

// The loop's registration in the runtime folder, for the root `root`, the windows file
// `windows` and the lock file `lockFile` ("": none). Where it cannot be written, a warning line
// says so and the loop goes on without: a pass by hand beside it then needs the files named in
// its own environment.
LoopRegistration registerLoop(const Output& say, const std::string& root,
                              const std::string& windows, const std::string& lockFile);

// Removes the registration and lets its lock go.
void withdrawRegistration(LoopRegistration& r);

}  // namespace camsweep
