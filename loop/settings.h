// camsweep-loop's settings, as its arguments give them.
#pragma once

#include <string>

#include "loop/prune.h"

namespace camsweep {

struct Settings {
  double idle = 1;
  double retry = 5;
  double reportEvery = 60;
  double passTimeout = 600;
  // How long the same failure of a file's content must last before the file is kept aside;
  // 0: never.
  double setAsideAfter = 120;
  // Where camsweep keeps the movement windows between passes (CAMSWEEP_WINDOWS); empty: as
  // the environment says.
  std::string windows;
  PruneSettings prune;
  std::string root;
};

// "usage: camsweep-loop ...", with its newline.
extern const char kLoopUsage[];

// Reads the arguments into `s`; false when they do not make a valid command line: an unknown
// option, a value out of range (durations finite, at most 30 days; a pass timeout above 0; a
// percentage below 100; whole days, at most 36500), no ROOT or more than one.
bool parseArgs(int argc, char** argv, Settings& s);

}  // namespace camsweep
