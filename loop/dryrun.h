// camsweep-loop --dry-run: what the passes would make of every chunk, with nothing changed.
//
// Every camera folder of the root is judged as the service's passes would judge it, one pass
// after another until each has settled what it can: the same tools and thresholds, the newest
// chunk and the chunks holding its stem set aside, links out of the tree and damaged uploads
// (--largest-chunk) refused, and the window carried from pass to pass as
// the service carries it (from the windows file when one is given, read and never written;
// from the epoch again after every deletion when none is). One line per chunk goes to standard
// output, with what it would become and the whole percentage of its pixels that changed
// towards its successor:
//
//   movement  34 %  /srv/record/door/c0001.jpg
//   window     2 %  /srv/record/door/c0002.jpg
//   delete     0 %  /srv/record/door/c0003.jpg
//   left            /srv/record/door/c0004.jpg
//   gone            /srv/record/door/c0005.jpg
//   aside           /srv/record/door/c0006.jpg: kept aside in 120 s unless it changes (empty file)
//
// ("gone": beside a running service, a pass of its own settled the chunk between the listing
// and its test; "aside": a damaged upload, which the service keeps aside after --set-aside-after,
// the window its predecessor opened only against it withdrawn; the pair is taken again without
// either; "stops" instead of "aside" with --set-aside-after=0, where the service's passes wait at
// it, and the rest of its camera is left) then a line per camera with the counts.
// Nothing is moved, deleted, created or locked beyond the reading of the windows file; the
// progress goes to standard error every few seconds.
#pragma once

#include <string>

#include "loop/settings.h"

namespace camsweep {

// Exit status: 0, or 2 after the failure report of the first pair that a pass would have failed
// at and the service would not get past (a tool missing, a windows file that cannot be read),
// where neither chunk vanished nor is a damaged upload.
int dryRun(const Settings& s, const std::string& windowsFile);

}  // namespace camsweep
