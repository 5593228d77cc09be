// A reused chunk name in the movement tree: the saved copy there is kept beside the new one
// when the two differ (store/move.h, ChunkOrigin::keepBoth).
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace camsweep {

// Whether the files open as `a` and `b` hold the same bytes: their lengths first, then their
// bytes, read at their places (neither file's offset moves). Errors: "read PATH: REASON".
Result<bool> sameContent(const Fd& a, const std::string& aPath, const Fd& b,
                         const std::string& bPath);

// The name that the earlier copy named `base` is kept under, the `n`th of that name:
// "NAME.earlier-N.EXT" (EXT after the last dot), "NAME.earlier-N" for a name without one;
// NAME cut at its end (then EXT at its end) where the whole would pass 255 bytes.
std::string earlierName(const std::string& base, int n);

// Puts the copy `base` of the folder open as `dirFd` (its status `old`) aside under the first
// earlier name that is free, renamed without replacing anything (linked, where the file system
// cannot rename so); an earlier name that already is that copy (a move cut short after the
// link) is used as it is. Afterwards `stillThere` says whether `base` still names the copy (it
// does after a link), so that the new copy must replace that name rather than take a free
// one. Errors: "rename DEST: REASON".
Status putEarlierAside(int dirFd, const std::string& base, const struct stat& old,
                       const std::string& dest, bool& stillThere);

// Where a whole and flushed copy is put in place: the folder, the temporary's name, the name it
// takes, and the path that messages show.
struct Placing {
  int dirFd;
  const std::string& tmpName;
  const std::string& base;
  const std::string& dest;
};

// Renames the temporary, open as `copy`, into place: over an earlier copy of status `old` (null:
// none), or, with `keepBoth`, beside an earlier copy that holds other bytes than the temporary
// (what is put in place, not the chunk, which may have changed since it was copied), which is
// put aside first (putEarlierAside), so that whatever a crash leaves, each copy is whole under
// one name or another. An earlier copy that cannot be read is taken to differ, and kept.
// Errors: "open DEST: REASON", "read DEST: REASON", "rename DEST: REASON".
Status putInPlace(const Placing& to, const Fd& copy, const struct stat* old, bool keepBoth);

// Renames the link made under the temporary name into place where nothing stands, or, with
// `keepBoth`, beside a file or link that holds the name, which is put aside first
// (putEarlierAside). Errors: "open DEST: file exists" (taken, and not put aside), "rename
// DEST: REASON".
Status putLinkInPlace(const Placing& to, bool keepBoth);

}  // namespace camsweep
