// What the journal tells of a failure the service handles by itself: a damaged upload (its
// content, a link out of the tree, a size no camera makes, a test that never ends), which
// stops its camera until the file is kept aside. Said in words from what the pass's record
// types and the file's status: one warning when it is first seen, one when it is kept aside,
// one when the camera sweeps again; the full report only at debug. Stack frames reach the
// journal above debug only for a failure that may be camsweep's own fault (kind other).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "loop/output.h"
#include "sweep/record.h"

namespace camsweep {

// Whether the failure `f` is one the service handles by keeping its file aside: of the file's
// content, a link that leads out of the tree, a damaged upload, or (`hangs`) a test that ran
// past the pass timeout; and a file to blame.
bool handledByKeepingAside(const PassFailure& f, bool hangs);

// Why the file that `f` blames stops the passes, in words: "empty file", "cut off: the image
// ends early, at 1,500 bytes", "not an image", "sparse: N bytes on disk for M", "a link that
// leads out of the recording tree", "its identify ran past the pass timeout". The file's status
// is read here (its size, and whether it is a damaged upload by the bound `largest`).
std::string damageWords(const PassFailure& f, bool hangs, off_t largest);

// What the service does with a damaged file, by --set-aside-after (`afterSeconds`;
// loop/setaside.h): "kept aside in N s unless it changes", or, with 0, "its camera waits until it
// is removed or replaced".
std::string keptAsideIn(double afterSeconds);

// "camsweep-loop: CAMERA: FILE is damaged (WORDS): " and keptAsideIn's words.
std::string damagedLine(const std::string& camera, const std::string& file,
                        const std::string& words, double afterSeconds);

// "camsweep-loop: CAMERA sweeps again past FILE".
std::string sweepsAgainLine(const std::string& camera, const std::string& file);

// Writes a pass's failure report: in the journal, the first line at `head` and the rest at
// debug, unless `whole` (a failure that may be camsweep's own), when all of it is at `head`;
// elsewhere the whole report as it is.
void sayReport(const Output& say, const std::string& report, Priority head, bool whole);

}  // namespace camsweep
