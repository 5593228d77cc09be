// Test seams of the store: the gate that a copy asks between its pieces, which only the tests
// set, to change a chunk in the middle of its copy or to stop it there. Product code never
// includes this file.
#pragma once

#include <functional>

namespace camsweep {

// Has `keepGoing` asked between the pieces of every copy of this process and those it forks
// (copyAll, and so every move and keep-aside), pieces of a few MiB then; false stops the copy
// ("copy SRCPATH: stopped"), the chunk left where it was. An empty one: nothing is asked, and
// the copy goes in the kernel's larger pieces.
void setCopyGate(std::function<bool()> keepGoing);

}  // namespace camsweep
