// Chunk relocation: moves a saved chunk from the recording tree into the movement tree.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace camsweep {

// Every occurrence of `from` in `s` replaced by `to`, left to right, without overlaps.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Makes `dir` and every missing parent, mode 0777 less the umask, and flushes the parent of
// each folder it makes, so that the new entry survives a crash. Errors: "mkdir DIR: REASON",
// "sync PARENT: REASON".
Status makeDirs(const std::string& dir);

// Copies every byte from `src` (at its current offset) to the end into `dst`, in the kernel
// where it can and through a bounded buffer where it cannot (a file with holes as one). Errors:
// "read SRCPATH: REASON", "write DSTPATH: REASON"; "copy SRCPATH: stopped" only where the
// tests' gate stopped it (store/seams.h).
Status copyAll(const Fd& src, const std::string& srcPath, const Fd& dst,
               const std::string& dstPath);

// Whether the folder open as `dir` is the folder `dev`, `ino` (the recording tree's root) or
// lies below it, decided by the folders themselves, walking up through "..", so that no link
// can hide it. Error: "open SHOWN: REASON".
Result<bool> folderWithin(const Fd& dir, dev_t dev, ino_t ino, const std::string& shown);

// Where the sweep reaches a chunk, beyond its path.
struct ChunkOrigin {
  // The chunk's folder, opened by the sweep, and the chunk's name in it; with AT_FDCWD the
  // chunk is reached by its path.
  int dirFd = AT_FDCWD;
  std::string_view name;
  // The recording tree's root: a destination inside it is refused. Empty: not checked.
  std::string_view root;
  // The root folder's device and inode: a destination folder that is the root or lies below
  // it, however it is reached, is refused. An inode of 0: not checked.
  dev_t rootDev = 0;
  ino_t rootIno = 0;
  // The folders (device, inode) whose leftover temporaries this pass has removed already, so
  // that a folder is scanned once a pass; null: at every move.
  std::set<std::pair<dev_t, ino_t>>* cleaned = nullptr;
  // Where the chunk is confined to, when >= 0: the recording tree's root folder, and the
  // chunk's path below it. The chunk is then opened through it, and a link that leads out of
  // it is not followed ("read CHUNK: a link that leads out of the recording tree").
  int beneathFd = -1;
  std::string_view beneathPath;
  // Never follow a link at the chunk's name: a link is refused ("read CHUNK: a link").
  bool noFollow = false;
  // The chunk as the sweep judged it, by device and inode (its status through `dirFd`,
  // following a link): a source opened that is another file fails the move before anything is
  // written, and an entry that is another file by the time the copy is whole is not removed
  // ("read CHUNK: not the file tested"). An inode of 0: not checked.
  dev_t dev = 0;
  ino_t ino = 0;
  // The folder that holds the chunk's folder, and that folder's name in it: the copy is put in
  // place only while the name still leads to `dirFd` ("move CHUNK: the camera folder is no
  // longer the one walked"), so that a folder renamed or swapped meanwhile never has its chunk
  // saved under another camera's name. -1: not checked.
  int camParentFd = -1;
  std::string_view camName;
  // A destination that holds other bytes than the chunk is kept: the chunk's copy takes the
  // name, and the earlier copy is renamed beside it ("NAME.earlier-N.EXT", store/keepboth.h).
  // One with the same bytes (a move made again after a crash) is replaced.
  bool keepBoth = false;
};

// Whether `e` is a move's or a check's finding that the chunk, or its camera folder, is no
// longer the one judged: nothing was written, and the chunk is left where it is.
bool isNotJudged(const Error& e);

// The error for the chunk `chunk` that is no longer the file judged, with the step `op`
// ("read CHUNK: not the file tested").
Error notTheFileTested(std::string_view op, const std::string& chunk);
// The error for the chunk `chunk` whose camera folder's name no longer leads to the folder
// walked ("move CHUNK: the camera folder is no longer the one walked").
Error folderNoLongerWalked(const std::string& chunk);

// The error for the file `path` that a link leads to outside the recording tree ("read PATH: a
// link that leads out of the recording tree"), of kind leadsOut.
Error leadsOutError(const std::string& path);

// The error for the chunk `chunk` whose length or times changed while it was copied ("move CHUNK:
// written to while it was copied"): it is not removed.
Error changedWhileCopied(const std::string& chunk);

// The tree a chunk is saved in, beside the recording tree: every "record" of a path replaced
// by this word.
inline constexpr std::string_view kMovementTree = "movement";

// Where `path`, of the recording tree, lies in the tree `target`: every "record" in it replaced
// by `target`. The one rule that places saved footage.
std::string pathInTree(std::string_view path, std::string_view target = kMovementTree);

// Moves `chunk` to its path with every "record" replaced by `target`: makes the folder, logs
// "moving CHUNK to DEST", copies the chunk into a temporary file beside the destination
// (".NAME.camsweep-XXXXXX"), flushes it, renames it into place (an earlier copy of that name
// is replaced whole and gives the new one its mode and owner), flushes the folder, and only
// then removes the chunk, unless its length or times changed since it was opened
// ("move CHUNK: written to while it was copied": the copy lacks what was written, the chunk
// stays). A temporary that a killed move left in the folder is removed by the next move into
// it.
//
// The chunk is never lost to its own copy: a destination that is the chunk itself (a hard
// link, a linked or bind-mounted tree) fails with "would overwrite original CHUNK" before
// anything is written, and one inside the recording tree with "would move CHUNK into the
// recording tree ROOT": by its path before anything is made or logged, and by the opened
// folder itself (however a link or mount leads there) before any file is made. Only regular
// files are copied and replaced: a link at the destination is not followed ("open DEST: too
// many levels of symbolic links"), a folder there fails ("open DEST: is a directory"), and a
// source or destination of any other kind fails ("read CHUNK: not a regular file",
// "open DEST: not a regular file"). When the folder could not be made, the mkdir's error is
// a note of the error returned.
Status moveChunk(const std::string& chunk, std::string_view target, const ChunkOrigin& from = {});

// moveChunk with another line before the attempt: `announce` gets the destination's path and
// writes what the caller says of the move (camsweep-loop's "keeping unreadable PATH as DEST").
Status relocate(const std::string& chunk, std::string_view target, const ChunkOrigin& from,
                const std::function<void(const std::string&)>& announce);

// Moves the link `chunk` itself (never what it leads to) to its place in the movement tree, as
// relocate moves a chunk: the folder made and flushed, `announce` called, the same link made
// under a temporary name, renamed into place, the folder flushed, then the link removed. The
// same refusals as relocate for a destination inside the recording tree; a destination that
// is taken fails ("open DEST: file exists"), unless, with `keepBoth`, it is a file or link,
// which is then renamed beside it first ("NAME.earlier-N.EXT"). Error also: "read CHUNK: not
// a link".
Status relocateLink(const std::string& chunk, std::string_view target, const ChunkOrigin& from,
                    const std::function<void(const std::string&)>& announce);

}  // namespace camsweep
