// The comparison workers' slots that the passes of one camsweep-loop share: CAMSWEEP_SLOTS=PATH:N
// names a file the loop made and the N bytes of it that stand for CPUs no pass has for its own.
// A pass runs one worker of its own and, for each further worker, holds one of those bytes with a
// write lock of its open file description (F_OFD_SETLK, tried, never waited for), let go once
// that worker has nothing queued and the pass nothing more to give it: whichever pass has pairs
// waiting takes a free CPU. The kernel lets a pass's bytes go when it ends, however it ends, so
// that no slot is ever lost.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/lock.h"

namespace camsweep {

inline constexpr const char* kSlotsVariable = "CAMSWEEP_SLOTS";
// The most slots a loop names (and a pass looks at).
inline constexpr int kMostSlots = 1024;

// The file and how many of its bytes are slots.
struct SlotsFile {
  std::string path;  // absolute; empty: none
  int count = 0;
};

// CAMSWEEP_SLOTS's value: "PATH:N", PATH absolute, N from 1 to kMostSlots; "": none. Error:
// "CAMSWEEP_SLOTS: not an absolute path, a colon and a number from 1 to 1024: \"VALUE\"".
Result<SlotsFile> parseSlots(const std::string& value);

// The slots file as a pass holds it open; fd invalid: no slots (none named, or the file could
// not be opened: the pass has its own worker alone).
struct EngineSlots {
  Fd fd;
  std::string path;
  int count = 0;
};

// Opens the file (for writing, which write locks need; never through a link, never made).
EngineSlots openSlots(const SlotsFile& f);

// A slot that no other pass holds and that is not among `ours` (the bytes this pass holds
// already: a lock of its own description never conflicts with itself); fd -1: none free.
ByteLock takeSlot(const EngineSlots& s, const std::vector<off_t>& ours);

}  // namespace camsweep
