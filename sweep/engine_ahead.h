// The comparison engine in a pass's tests run ahead: with CAMSWEEP_ENGINE naming the worker
// program (camsweep-engine), the pairs ahead go to worker processes instead of identify and
// compare. A worker decodes and counts (engine/engine.h) and replies with identify's size,
// compare's count text and each chunk's fingerprint as decoded (base/enginewire.h); it never
// moves or deletes anything, and is handed the camera folder as a descriptor and the chunks'
// names in it.
//
// Consecutive pairs of a camera go to one worker as a chain, so that each chunk is decoded about
// once: the worker keeps the successor decoded for the next pair. A worker past the time bound of
// its pair is killed, one that dies is started again, and either way that pair goes to the
// tools; so does every pair the worker gives back (any ToolsReason), so that each failure keeps
// the tools' own text. A result is used only while both chunks are the files decoded
// (sameFingerprint against fingerprintAt at the pair's turn), and its count is read by the same
// verdict code as compare's output (verdictFrom), so that the decision at the threshold is the
// tools'.
//
// Workers are watched as children of base/children.h, their sockets beside them, in one wait.
//
// A pass run by camsweep-loop may run more workers than its own: one for each slot it takes of
// those the loop's passes share (sweep/engine_slots.h), let go once that worker has nothing
// queued, so that whichever pass has pairs waiting has the CPU.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/children.h"
#include "base/enginewire.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/lock.h"
#include "motion/movement.h"
#include "sweep/engine_slots.h"

namespace camsweep {

// The variable that names the worker program, for the passes that camsweep-loop starts.
inline constexpr const char* kEngineVariable = "CAMSWEEP_ENGINE";

// The pairs a worker is sent one after the other, at most, before the next pair of the camera
// goes to another: a chain of this many pairs decodes one chunk more than it has pairs.
inline constexpr size_t kEngineChain = 8;

// How often a pass whose pairs wait for a worker looks for a free slot.
inline constexpr double kSlotTick = 0.05;

struct EngineWorker {
  WatchedChild child;  // the worker process: its joined output (read and dropped) and its end
  Fd sock;             // the pass's end of its socket
  // The pairs sent to it and not answered yet, in the order sent (paths as the pass names
  // them).
  std::deque<std::pair<std::string, std::string>> queue;
  double headSince = 0;  // when the first of the queue began: sent, or the reply before came
  long sent = 0;         // requests sent in its life
  std::string tail;      // the successor of the last pair sent: the chunk it keeps decoded
  ByteLock slot;         // the shared slot its place holds; fd -1: one of the pass's own
};

struct EnginePair {
  bool answered = false;
  bool toTools = false;  // its worker was killed or died: the tools judge it
  EngineReply reply;
};

struct EngineAhead {
  std::string program;          // the worker program (CAMSWEEP_ENGINE); empty: none
  int workers = 1;              // of the pass's own, at most at once
  size_t chain = kEngineChain;  // pairs sent to one worker before it answers, at most
  double pairSeconds = 10;      // a worker past this on one pair is killed
  long recycleAfter = 500;      // pairs a worker answers before it ends and another takes its place
  bool broken = false;          // a worker could not be started: the tools from now on
  EngineSlots slots;            // the slots shared with the loop's other passes; fd invalid: none
  bool starved = false;         // the last pair offered found every worker busy and no slot free
  // The pairs ahead that no worker has, as the look ahead now offering them counted them: the
  // chains are cut so that they spread over every worker the pass may have.
  size_t waiting = 0;
  std::vector<EngineWorker> pool;
  std::map<std::pair<std::string, std::string>, EnginePair> pairs;
  // The camera folder as the workers are handed it: a description of its own, opened once for
  // the folder (its device and inode) and sent with each of its pairs.
  Fd folder;
  dev_t folderDev = 0;
  ino_t folderIno = 0;
};

// Whether pairs go to the workers.
bool engineOn(const EngineAhead& e);

// Whether the pair is with a worker.
bool engineHas(const EngineAhead& e, const std::string& a, const std::string& b);

// Hands the pair `a`, `b` (chunks of the camera folder open as `camFd`) to a worker: the one
// that holds `a` decoded when its chain has room, else one that has nothing to do, else a new
// one of the pass's own or in a free slot. False when every worker is busy with a chain and no
// slot is free (the pair is offered again later: `starved`) or none could be started.
bool offerPair(CancelToken& ctx, EngineAhead& e, int camFd, const std::string& a,
               const std::string& b);

// Takes in what the workers have done, without waiting: replies, workers that ended, and kills
// those past the time bound.
void stepEngine(EngineAhead& e);

// Ends the workers in slots that have nothing queued, and lets their slots go.
void letSlotsGo(EngineAhead& e);

// The verdict on the pair from the worker it was handed to, once it replies, when the worker
// could judge it and both chunks are still the files it decoded; `at` follows the test as for
// hasMovement. None when the tools must judge the pair. While it waits, `topUp` (when given) is
// called whenever a worker has answered or ended, and every kSlotTick while a pair waits for a
// worker and there are slots, so that the pairs ahead are offered as soon as one can take them.
std::optional<Result<bool>> engineJudge(CancelToken& ctx, EngineAhead& e, int camFd,
                                        const std::string& a, const std::string& b,
                                        TestProgress* at, const std::function<void()>& topUp = {});

// Forgets the pairs handed out: their replies, when they come, are dropped.
void forgetPairs(EngineAhead& e);

// Ends every worker (killed and reaped).
void stopEngine(EngineAhead& e);

}  // namespace camsweep
