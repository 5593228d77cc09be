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
  // How often every camera folder is looked at for chunks whose arrival the kernel did not
  // tell of (a network file system, a watch refused), and the chunks waiting counted.
  double rescan = 60;
  // How long the same failure of a file's content must last before the file is kept aside;
  // 0: never.
  double setAsideAfter = 120;
  // Where camsweep keeps the movement windows between passes (CAMSWEEP_WINDOWS); empty: as
  // the environment says.
  std::string windows;
  PruneSettings prune;
  // A file on the tree, shared by the loops of every host that sweeps it, whose bytes the passes
  // lock for the cameras they hold (CAMSWEEP_LOCK_FILE); empty: none.
  std::string lockFile;
  // How long the loop's passes must have found a camera held by another before it is warned
  // about; 0: never.
  double warnBusy = 300;
  // How many passes run at once, each over a camera folder of its own; 0: as many as the CPUs
  // this process may use.
  int jobs = 0;
  // With fewer cameras at work than CPUs, a camera's pass runs the tests of the pairs ahead of
  // it side by side (CAMSWEEP_AHEAD); false (--no-ahead): one tool at a time.
  bool ahead = true;
  // The largest chunk the passes take, in bytes (CAMSWEEP_LARGEST): a larger one, or one that
  // is mostly holes, is a damaged upload, refused and kept aside; 0: no bound on the size.
  long long largestChunk = 1LL << 30;
  // Judge every chunk as the passes would, print what each would become, change nothing.
  bool dryRun = false;
  std::string root;
};

// "usage: camsweep-loop ...", with its newline.
extern const char kLoopUsage[];
// The usage and a line for each option, for --help.
extern const char kLoopHelp[];

// What the arguments ask for.
enum class Parsed { run, help, version, bad };

// Reads the arguments into `s`: `bad` when they do not make a valid command line (an unknown
// option, a value out of range: durations finite, at most 30 days; a pass timeout and a rescan
// above 0; a floor of free space from 0 to 50 percent; whole days, at most 36500; jobs from 1 to
// 1024; a size in bytes, or with K, M, G or T (powers of 1024), at most 2^62; no ROOT or more
// than one). "--help" and "--version" ask for nothing else.
Parsed parseArgs(int argc, char** argv, Settings& s);

}  // namespace camsweep
