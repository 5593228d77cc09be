// The sweep: one pass over every camera of the recording tree.
#pragma once

#include <span>
#include <string>

#include "base/cancel.h"
#include "base/error.h"

namespace camsweep {

// Walks every camera folder of the root `args[0]` in name order: each chunk but the newest is
// compared with the next one; a chunk that shows movement, or is dated less than 180 s after
// the latest movement of its camera, is moved into the movement tree; the first one that is
// neither is deleted, and that ends the pass. Further arguments are ignored. Returns the first
// error met.
Status Run(CancelToken& ctx, std::span<const std::string> args);

// The stem of a chunk's name: up to its first dot; "" for a name that begins with one.
std::string stemOf(const std::string& name);

}  // namespace camsweep
