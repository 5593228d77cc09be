// Why a pass moves a chunk, for the journal: camsweep's own "moving CHUNK to DEST" line stays
// as the pass writes it, and the loop adds the reason its record gives, "(movement, 13 %)" or
// "(window until 08:21:13)", before passing it on.
#pragma once

#include <string>
#include <string_view>

#include "sweep/record.h"

namespace camsweep {

// `line` (one of the pass's log lines, with its newline) with the reason added when it is the
// "moving" line of a chunk that the record `rec` says showed movement, or is moved in a window;
// any other line as it is.
std::string withMoveReason(std::string_view line, const PassRecord& rec);

}  // namespace camsweep
