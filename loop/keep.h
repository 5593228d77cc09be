// What camsweep-loop keeps aside so that the passes get past it: a file whose content keeps
// failing them (into the movement tree, as a moved chunk), and a windows file that does not
// parse (as FILE.bad).
#pragma once

#include <string>

#include "loop/pass.h"
#include "loop/setaside.h"

namespace camsweep {

// A pass that failed because the windows file does not parse, or holds a time later than the
// present, is followed by one whose windows start afresh: the file is kept aside as FILE.bad,
// so that it never halts the sweep and stays there for a person to look at. True when it was.
bool keepBadWindowsAside(const PassOutcome& pass, const std::string& file, const Output& say);

// Keeps the file that the failing passes blame in the movement tree, at the place a moved chunk
// would take, with the same copy, flushes and removal as a move; the line before the attempt:
// "keeping unreadable PATH as DEST: REASON". True when it was kept.
bool keepAside(const Unreadable& u, const std::string& root, const Output& say);

}  // namespace camsweep
