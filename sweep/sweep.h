// The sweep: one pass over every camera of the recording tree.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/siphash.h"
#include "motion/movement.h"
#include "sweep/engine_slots.h"
#include "sweep/windows.h"

namespace camsweep {

// What the pass was doing, for the failure report.
enum class PassStep {
  root,      // opening and listing the root folder
  camera,    // opening, locking and listing a camera folder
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

struct RecordSink;

// What the environment asks of a pass beyond the plain one: each is an opt-in, and without any
// the pass is the plain one.
struct PassOptions {
  // CAMSWEEP_WINDOWS: the file that keeps each camera's window between passes.
  std::string windows;
  // CAMSWEEP_CAMERAS: only the camera folders named (names separated by "/"), in name order;
  // one that another pass holds is left alone rather than waited for.
  std::optional<std::vector<std::string>> cameras;
  // CAMSWEEP_CONFINED=1: a chunk or successor reached through a link that leads out of the
  // recording tree fails the pass before the tools run, and nothing is ever copied from
  // outside the tree.
  bool confined = false;
  // CAMSWEEP_RECORD_FD: the descriptor that the record of the pass goes to (sweep/record.h).
  int recordFd = -1;
  // CAMSWEEP_LOCK_FILE: a file that the passes of every host sharing the tree lock a byte of for
  // each camera they hold, beside the folder's own lock (which NFS keeps to one host).
  std::string lockFile;
  // CAMSWEEP_AHEAD=N (1 to 64): the tests of the next N pairs run side by side while the pass
  // settles the pair at hand (sweep/ahead.h), and passes follow one another in this process
  // while they delete, for up to 30 s, each as a pass of its own, so that the tests run ahead
  // serve the next; 0: one tool at a time, one pass.
  int ahead = 0;
  // CAMSWEEP_ENGINE=PROGRAM: the comparison worker (camsweep-engine, by its absolute path); the
  // tests run ahead go to as many of them as CAMSWEEP_AHEAD asks for (one at least), and to the
  // tools only when a worker cannot judge a pair (sweep/engine_ahead.h). Empty: the tools.
  std::string engine;
  // CAMSWEEP_SLOTS=PATH:N: the slots of camsweep-loop's passes (sweep/engine_slots.h): the pass
  // runs one worker of its own and one more for each slot it takes; none named: as many as
  // CAMSWEEP_AHEAD asks for.
  SlotsFile slots;
  // CAMSWEEP_LARGEST=BYTES: a chunk or successor that is a damaged upload (sweep/damaged.h:
  // mostly holes, or larger than BYTES unless it is 0) fails the pass before the tools run;
  // -1: not judged.
  off_t largest = -1;
  // CAMSWEEP_KEEP_BOTH=1: a chunk whose saved copy of the same name holds other bytes (a
  // camera that names its chunks afresh after a reboot) never replaces it: the earlier copy is
  // kept beside the new one as NAME.earlier-N.EXT (store/move.h).
  bool keepBoth = false;
};

// The options the environment gives for a pass over `root`. Without CAMSWEEP_WINDOWS in the
// environment (set, even empty, it decides), a camsweep-loop running over the same tree gives
// the windows file, and the lock file unless CAMSWEEP_LOCK_FILE names one
// (sweep/registration.h). Errors: a value that is not of its variable's form
// ("CAMSWEEP_CAMERAS: not a camera folder's name: ...", "CAMSWEEP_RECORD_FD: not an open
// descriptor: ...", "CAMSWEEP_CONFINED: not 0 or 1: ...", "CAMSWEEP_LARGEST: not a number of
// bytes: ...", "CAMSWEEP_KEEP_BOTH: not 0 or 1: ..."); a loop of the tree whose files this
// pass cannot trust or write (findService), which keeps the pass from running.
Result<PassOptions> passOptions(const std::string& root);

// Walks every camera folder of the root `args[0]` in name order: each chunk but the newest is
// compared with the next one; a chunk that shows movement, or is dated less than 180 s after
// the latest movement of its camera, is moved into the movement tree; the first one that is
// neither is deleted, and that ends the pass. With a windows file, each camera's window starts
// from the movement that earlier passes found (sweep/windows.h), read once the camera is held,
// and each movement found is written there before its chunk is moved; otherwise every window
// starts from the epoch. Further arguments are ignored. Returns the first error met; `where`,
// when given, says where the pass stood at the end; `record`, when given, gets the record.
//
// One pass at a time works on a camera: the pass holds an exclusive lock on the camera folder
// (flock, through the folder it opened) from before its listing to the end of its walk, and a
// second pass waits for it ("lock CAMERA: context canceled" when an interrupt ends the wait),
// or, with CAMSWEEP_CAMERAS, leaves that camera alone; with a lock file, the camera's byte of it
// is held as well. A camera folder is opened once, without
// following a link, and its chunks are read, moved and removed through that folder.
Status Run(CancelToken& ctx, std::span<const std::string> args, const PassOptions& options,
           PassPosition* where = nullptr, RecordSink* record = nullptr);

// The stem of a chunk's name: up to its first dot; "" for a name that begins with one.
std::string stemOf(const std::string& name);

// Whether the chunk named `name` is newer than the one named `than`: the later in byte order.
// The newest chunk of a camera folder is the one no other is newer than (its entries that are
// not folders, isFolderEntry): it may still be written, and is never settled nor kept aside.
inline bool newerChunk(std::string_view name, std::string_view than) {
  return than < name;
}

// The chunks of a camera listed as `files` (sorted), without the newest and every one whose
// path holds its stem, and without files named as a move's temporary (tempName): the ones a
// pass settles or compares with. `files` must not be empty.
std::vector<std::string> chunksToWalk(std::vector<std::string> files);

// How long the window after a movement lasts.
inline constexpr long long kWindowSeconds = 180;

// Whether a chunk dated `modified` falls in the window of a movement at `lastMovementAt`:
// strictly earlier than kWindowSeconds after it.
bool inWindow(Instant modified, Instant lastMovementAt);

// A file as a pass judged it: its modification time, and the file itself, its device, inode,
// length and change time (which moves at every write, also where the modification time is set
// back), as reached through the camera folder (following a link).
struct FileState {
  Instant modified;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  Instant changed;
};

// The file state of a status read.
FileState fileStateOf(const struct stat& st);

// Whether the status `now` is of the file `judged`, unchanged since.
bool sameFile(const struct stat& now, const FileState& judged);

// What a pass judged of a pair: the chunk, and its successor when its status could be read.
struct JudgedPair {
  FileState chunk;
  std::optional<FileState> successor;
};

// What a pass checks of the pair it is about to test, the chunk `name` (at `path`) and its
// successor, in the camera folder open as `camFd` (named `camName` in the root open as
// `rootFd`): what it then judges of the two. Errors: "stat PATH: REASON" for a chunk whose
// status cannot be read; "read PATH: not a regular file" for a chunk or successor that is a
// pipe, socket or device (or a link to one); with `confined`, "read PATH: a link that leads
// out of the recording tree"; with `largest` >= 0, "read PATH: sparse: ..." or "read PATH: larger
// than the largest chunk (N bytes)" for a damaged upload (sweep/damaged.h).
Result<JudgedPair> checkPair(int rootFd, int camFd, const std::string& camName,
                             const std::string& path, const std::string& successor, bool confined,
                             off_t largest = -1);

}  // namespace camsweep
