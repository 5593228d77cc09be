// Which camera folders camsweep-loop knows of, which of them need a pass, and which pass a free
// worker starts next.
//
// A camera with fewer than two chunks that a pass would walk (its newest, and every chunk that
// holds the newest one's stem, are left for later) needs no pass: it is found so by the loop's
// own look at its folder, and looked at again when the kernel tells of a change in it
// (loop/watch.h), or at the rescan (--rescan), which finds what the kernel does not tell. A
// camera whose last pass ran past --pass-timeout is a failing camera; such cameras never take
// more than half the workers at once, and with one worker they have it at most half the time.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "loop/behind.h"
#include "loop/pass.h"
#include "loop/state.h"

namespace camsweep {

// The camera folders of the root, listed when the root's watch tells of a change (at most once
// a second), at the rescan, and once a second where the root is not watched: new ones are
// watched and looked at, gone ones forgotten; then the camera folders with a change are looked
// at. While the root cannot be listed, the whole tree gets a pass of its own, whose report says
// why.
void listCameras(Loop& l, double t);

// Takes in what the watches have told, without waiting.
void takeInChanges(Loop& l);

// Before the rescan: the camera folders that are not watched are tried again.
void watchUnwatched(Loop& l);

// The rescan's counts, by path (countCameras): which cameras need a pass.
void noteCounts(Loop& l, const std::map<std::string, CameraCount>& counts);

// After a pass of `name` that ended well: a camera left with fewer than three chunks, or whose
// pass did nothing, is looked at again, for it may need no pass until a change.
void lookAfterPass(Loop& l, const std::string& name, const PassRecord& r, bool acted);

// Takes in whether a pass ran past --pass-timeout: said once for the chunk it stood at.
void noteTimeout(Loop& l, const PassOutcome& pass, CameraState& c, double t);

// Whether camera `c` is left to the pass that held it at its last try (another host's, where
// hosts share the tree): its work is not this loop's while it is.
bool leftToHolder(const CameraState& c, double t);

// The passes' environment beyond the loop's own (loop.cc).
std::vector<std::string> passEnv(const Loop& l, double t);

// Hands the cameras that may be swept to the free workers, the one swept longest ago first.
void dispatch(Loop& l, double t);

// The time by which the loop must look again, whatever comes.
double nextLook(const Loop& l, double t);

}  // namespace camsweep
