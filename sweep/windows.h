// Movement windows that outlive a pass: for each camera folder, the modification time of the
// chunk most recently found to show movement, kept between passes in a small file of
// camsweep's own when CAMSWEEP_WINDOWS names one.
//
// The file is a version line and then one line per window found, each added at the end, and
// gone lines:
//
//   camsweep windows 3
//   SIZE CRC SECONDS.NANOSECONDS PATH
//   SIZE CRC gone SECONDS.NANOSECONDS PATH
//   ...
//
// PATH being the camera folder's path (its root's real path, a slash and its name), with
// control bytes escaped as log lines escape them; SECONDS a decimal number of seconds since the
// epoch (a minus sign before 1970) and NANOSECONDS nine digits. SIZE and CRC are the line's
// check: the number of bytes of "SECONDS.NANOSECONDS PATH" in decimal, and their CRC-32 in
// eight lower-case hex digits. A line whose check fails is left out: a line cut short anywhere
// is shorter than its SIZE says, so that it never reads as another camera's (cam1 and cam10).
// The last window line for a folder is its window. Keyed by the whole path, the windows of
// several roots can share one file. A window is added in one write and flushed before its chunk
// is moved, after taking off any tail that is not a whole line (an earlier append cut short by a
// full file system or a crash); an append that fails is taken off again. The file is written
// anew, whole (a temporary beside it, flushed, renamed over it, its folder flushed), when it
// holds many more lines than it would written anew, or, as a camera new to the file is added,
// many more than it would without the folders of this root gone for an hour; those are left
// out then, and the lines of other roots kept.
//
// A folder's window is left out only once the folder has been seen gone (looked up through the
// root, ENOENT) at two looks an hour apart by this box's clock, with no look or window line
// between them that showed it there: never at one sighting, which an uploader can time to a
// rename away and back. The first sighting is the folder's gone line, the clock's time then;
// a look that finds the folder there, and any window line of it, ends it. Looks come with the
// first window of a camera new to a file of more than 64 lines and with each writing anew. A
// gone line later than the clock (set back) counts as a sighting now, so that a clock set back
// only puts a drop off.
// Writers take the file's lock (flock) for the time of a write, readers share it, so that no window
// added by one pass is lost to another. A line that cannot be read (cut by a crash, damaged) is
// left out, and costs only its own folder its window; a time later than the present is what a pass
// saw (a camera's clock ahead), and counts as any other.
//
// Version 2 (camsweep 0.5.0), the lines without their check, and version 1 (camsweep 0.4), one
// line per folder with its name only, read as the windows of the root of the pass that reads
// it, are read as they are and written anew as version 3 at the first window added.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/instant.h"

namespace camsweep {

// The environment variable that names the file; empty: windows start from the epoch at every
// pass; unset: those of a camsweep-loop of the same tree, if one runs (sweep/registration.h).
inline constexpr const char* kWindowsVariable = "CAMSWEEP_WINDOWS";

// The version that camsweep writes, and its version line.
inline constexpr int kWindowsVersion = 3;
inline constexpr std::string_view kWindowsVersionLine = "camsweep windows 3";

// What the lines of a file hold: the window of each camera folder by its path, and the lines
// that could not be read.
struct WindowsText {
  int version = kWindowsVersion;
  std::map<std::string, Instant> windows;
  // For a folder with a window that a pass saw gone, and that no line has shown there since:
  // when it was first seen gone, by the box's clock.
  std::map<std::string, Instant> goneSince;
  size_t lines = 0;         // window lines read, the left-out ones included
  size_t skipped = 0;       // lines left out
  size_t firstSkipped = 0;  // the number of the first of them in the file
  std::string whySkipped;   // and why it was
};

// Reads the version line of `text`: 1, 2 or 3. Error: "read windows FILE: line 1: WHAT", FILE
// being `file` escaped: empty, no newline at its end, not a version line.
Result<int> windowsVersion(std::string_view text, std::string_view file);

// Takes in the whole lines of `text` (a last line without its newline is left: it may be
// written still), numbered from `firstLine`, into `into`; returns the bytes taken. With
// version 1 a line's name is taken as a folder of `rootKey`.
size_t readWindowLines(std::string_view text, size_t firstLine, const std::string& rootKey,
                       WindowsText& into);

// One window line of the version written: "SIZE CRC SECONDS.NANOSECONDS PATH\n".
std::string windowLine(const std::string& path, Instant t);

// The line that says that the folder `path` was first seen gone at `since`, by the box's clock:
// "SIZE CRC gone SECONDS.NANOSECONDS PATH\n".
std::string goneLine(const std::string& path, Instant since);

// The path that names the camera folder `name` of the root whose real path is `rootKey`.
std::string windowKey(const std::string& rootKey, std::string_view name);

// The whole file for `w`: the version line and a line per folder, followed by its gone line
// where `goneSince` holds one for it.
std::string formatWindows(const std::map<std::string, Instant>& w,
                          const std::map<std::string, Instant>& goneSince = {});

// The windows file as a pass holds it: what has been read of it, and from where to read on.
struct WindowsFile {
  std::string path;
  std::string rootKey;  // the real path of the root whose windows the pass reads and writes
  WindowsText text;
  // The file read, held open so that its identity cannot pass to another file, and how far it
  // was read; invalid: none yet.
  Fd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t offset = 0;
};

// The file `path` for the root whose real path is `rootKey`, read whole: a missing or empty
// file holds no window. Errors, all "read windows FILE: ...": a version line that is not ours,
// not a regular file, or the system's reason.
Result<WindowsFile> openWindows(CancelToken& ctx, const std::string& path,
                                const std::string& rootKey);

// Reads what has been added to the file since it was last read (all of it again when it has
// been written anew), under the shared lock. Errors: as openWindows.
Status refreshWindows(CancelToken& ctx, WindowsFile& f);

// The window of the camera folder `name` of the root, if the file holds one.
std::optional<Instant> windowOf(const WindowsFile& f, std::string_view name);

// Adds the window `t` of the camera folder `name`, durably, under the file's lock, after
// reading what others added and taking off a tail that is not a whole line; an append that
// fails is taken off again. Writes the file anew when it is of an earlier version, when it has
// grown to many more lines than it holds, or, as a folder new to it is added, to many more lines
// than it would hold without the folders gone for an hour. As a folder new to it is added past
// 64 lines, and as it is written anew, `gone` says which folders of the root (`name` never) are
// gone now: those not seen gone before get a gone line, those seen gone before and there now
// their window line again, and those whose gone line is an hour old or older by the box's clock
// are left out if it is written anew. Errors: "write windows FILE: REASON", or "lock FILE:
// context canceled".
Status keepWindow(CancelToken& ctx, WindowsFile& f, std::string_view name, Instant t,
                  const std::function<bool(std::string_view name)>& gone);

// The real path of the root, which names its camera folders in a windows file that several
// roots may share; the cleaned absolute path where it cannot be had.
std::string windowsRootKey(const std::string& root);

}  // namespace camsweep
