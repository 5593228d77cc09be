// The sweep: one pass over every camera of the recording tree.
#pragma once

#include <span>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "motion/movement.h"

namespace camsweep {

// What the pass was doing, for the failure report.
enum class PassStep {
  root,      // opening, locking and listing the root folder
  camera,    // opening and listing a camera folder
  status,    // reading the status of the chunk being settled
  test,      // the movement test of the chunk and its successor: see `test`
  move,      // moving the chunk into the movement tree
  deletion,  // deleting the chunk
  windows,   // reading or writing the windows kept between passes
};

// Where the pass stood: the camera folder, the pair, the step, and how far the pair's movement
// test got.
struct PassPosition {
  PassStep step = PassStep::root;
  std::string root;
  std::string camera;
  std::string chunk;
  std::string successor;
  TestProgress test;
  // The file that keeps the windows between passes; empty when none is kept.
  std::string windows;
};

// Walks every camera folder of the root `args[0]` in name order: each chunk but the newest is
// compared with the next one; a chunk that shows movement, or is dated less than 180 s after
// the latest movement of its camera, is moved into the movement tree; the first one that is
// neither is deleted, and that ends the pass. When CAMSWEEP_WINDOWS names a file, each
// camera's window starts from the movement that earlier passes found (sweep/windows.h), read
// before anything is moved or deleted, and each movement found is written there before its
// chunk is moved; otherwise every window starts from the epoch. Further arguments are ignored.
// Returns the first error met; `where`, when given, says where the pass stood at the end.
//
// One pass at a time works on a tree: the pass holds an exclusive lock on the root folder
// from before its listing to its end, and a second pass waits for it ("lock ROOT: context
// canceled" when an interrupt ends the wait). A camera folder is opened once, without
// following a link, and its chunks are read, moved and removed through that folder.
Status Run(CancelToken& ctx, std::span<const std::string> args, PassPosition* where = nullptr);

// The stem of a chunk's name: up to its first dot; "" for a name that begins with one.
std::string stemOf(const std::string& name);

}  // namespace camsweep
