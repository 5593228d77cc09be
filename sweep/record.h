// The record of a pass: what a pass did and how it ended, written for the program that runs it
// (camsweep-loop) when CAMSWEEP_RECORD_FD names an open descriptor, beside the log and the
// failure report, which stay as they are. One line an event, fields separated by tabs, every
// path escaped as log lines escape them (so that no field holds a tab or a newline):
//
//   camsweep record 1
//   listed CAMERA N                  the camera folder was listed: N chunks in it
//   busy CAMERA                      left alone: another pass holds it
//   movement CAMERA CHUNK SUCCESSOR TIME BEFORE [PERCENT]
//                                    CHUNK showed movement against SUCCESSOR: the camera's
//                                    window starts at TIME (SECONDS.NANOSECONDS) instead of
//                                    BEFORE; PERCENT the whole percentage of its pixels that
//                                    changed (left out where there is none)
//   window CHUNK TIME                CHUNK is about to be moved as it falls in the window that
//                                    starts at TIME
//   moved CHUNK DEST                 moved, whole
//   deleted CHUNK                    deleted
//   windows-skipped FILE N LINE WHY  N lines of the windows file left out, the first line LINE
//   unmoved CHUNK BYTES              the pass failed while moving CHUNK, of BYTES bytes (-1:
//                                    its status could not be read)
//   failed KIND STEP FILE TEXT [FAULT]
//                                    the failure that ended the pass: its kind, the step, the
//                                    file to blame (empty when none), the report's first line,
//                                    and what the tools' words say of the file ("cut-off",
//                                    "not-image"; left out where they say neither)
//   end ok | end failed
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "motion/fault.h"
#include "sweep/sweep.h"
#include "sweep/windows.h"

namespace camsweep {

// The environment variable that names the descriptor.
inline constexpr const char* kRecordVariable = "CAMSWEEP_RECORD_FD";

// What kind of failure ended a pass: what a program running passes needs to know to decide.
enum class FailureKind {
  content,     // the file's content: identify could not read it, printed no size, or compare's
               // count did not parse
  link,        // a link that leads out of the recording tree (confined passes)
  damaged,     // a damaged upload, refused by its status before the tools ran (sweep/damaged.h)
  space,       // no space (or quota) left on the file system of FILE
  permission,  // the pass may not read or change FILE
  gone,        // FILE vanished, or another file took its place
  tool,        // a tool could not be found or started
  interrupt,   // the pass was interrupted; FILE the chunk whose test it cut short, if any
  windows,     // the windows file cannot be read as a whole (ErrorKind::windowsUnread)
  memory,      // memory ran out
  other,       // anything else (I/O errors, a tool ended by a signal, a pipe for a chunk)
};

std::string_view kindName(FailureKind k);

// The failure as the record holds it.
struct PassFailure {
  FailureKind kind = FailureKind::other;
  std::string step;  // "root", "camera", "status", "identify", "size", "compare", "count",
                     // "move", "deletion", "windows"
  std::string file;  // the file to blame; "" when none
  std::string text;  // the error's text: the failure report's first line after "panic: "
  ImageFault fault = ImageFault::none;  // what the tools' words say of FILE
};

// What the failure `e`, met where `at` says, is: its kind and the file to blame. A tool that ran
// and could not read a file is a failure of content only when this process may read the file
// (a chunk it may not read is a failure of permission).
PassFailure failureOf(const Error& e, const PassPosition& at);

// Whether compare's words, in a report of a count that did not parse, name the successor and
// not the chunk: the successor may be damaged, or still being written.
bool namesSuccessor(const PassPosition& at);

// The descriptor a pass writes its record to; -1: none.
struct RecordSink {
  int fd = -1;
};

// Each writes one line; nothing without a descriptor. A descriptor that refuses a line is
// given up (the pass goes on).
void recordStart(RecordSink& r);
void recordListed(RecordSink& r, const std::string& camera, long long chunks);
void recordBusy(RecordSink& r, const std::string& camera);
void recordMovement(RecordSink& r, const std::string& camera, const std::string& chunk,
                    const std::string& successor, Instant at, Instant before,
                    std::optional<int64_t> percent);
void recordWindow(RecordSink& r, const std::string& chunk, Instant start);
void recordMoved(RecordSink& r, const std::string& chunk, const std::string& dest);
void recordDeleted(RecordSink& r, const std::string& chunk);
void recordSkippedWindows(RecordSink& r, const std::string& file, const WindowsText& text);
void recordEnd(RecordSink& r, const PassFailure* failed);

// The chunk a pass was moving when it failed, and its size: what a program running passes
// weighs against the room it could make for it.
struct UnmovedChunk {
  std::string chunk;
  long long bytes = -1;  // -1: unknown
};
// The chunk being moved when a pass failed where `at` says; none when it was not moving one.
std::optional<UnmovedChunk> unmovedOf(const PassPosition& at);
void recordUnmoved(RecordSink& r, const UnmovedChunk& u);

// A record as read back.
struct Movement {
  std::string camera, chunk, successor;
  Instant at, before;
  std::optional<int64_t> percent = std::nullopt;
};
// A chunk moved as it falls in the window that starts at `start`.
struct WindowMove {
  std::string chunk;
  Instant start;
};
struct PassRecord {
  std::vector<std::pair<std::string, long long>> listed;
  std::vector<std::string> busy;
  std::vector<Movement> movements;
  std::vector<WindowMove> windowMoves;
  std::vector<std::pair<std::string, std::string>> moved;
  std::vector<std::string> deleted;
  std::string skippedWindowsFile;
  size_t skippedWindows = 0;
  size_t skippedLine = 0;
  std::string skippedWhy;
  std::optional<PassFailure> failure;
  std::optional<UnmovedChunk> unmoved;
  // The chunks left in each camera folder listed: as listed last, less what was moved or
  // deleted from it since.
  std::map<std::string, long long> waiting;
};

// Takes in the whole lines of `text`, passing over those that are not of the record's form;
// returns the bytes taken (a last line without its newline is left for later).
size_t readRecord(std::string_view text, PassRecord& into);

// Takes in one line of a record (without its newline); false when it is not of the record's
// form.
bool readRecordLine(std::string_view line, PassRecord& into);

}  // namespace camsweep
