// camsweep-loop's settings, as its arguments give them. The defaults are those a service needs,
// so that a drop-in that replaces the command line names only what it changes: a pass timeout,
// a floor of free space, and the windows file in the service's state folder.
#pragma once

#include <string>

#include "base/error.h"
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
  // Where camsweep keeps the movement windows between passes (CAMSWEEP_WINDOWS); empty: none.
  // Unless given, the loop's own CAMSWEEP_WINDOWS, else "windows" in the service's state folder
  // (STATE_DIRECTORY), else none.
  std::string windows;
  // A floor of 5 % free in the movement tree.
  PruneSettings prune{.keepFree = 5};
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
  // The passes judge their pairs with the comparison workers (CAMSWEEP_ENGINE), where the pass
  // timeout leaves room for passes that follow one another; false (--engine=tools): identify
  // and compare alone, as a pass by hand does.
  bool engine = true;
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

// The exit status of a command line that is not valid (sysexits' EX_USAGE): the units do not
// restart the loop for it (RestartPreventExitStatus=), since it would fail again the same way.
inline constexpr int kUsageStatus = 64;

// What the arguments ask for.
enum class Parsed { run, help, version };

// The environment's part in the settings: what the arguments leave unset.
struct LoopEnvironment {
  // CAMSWEEP_WINDOWS: the windows file, or, set but empty, none; null when unset.
  const char* windows = nullptr;
  // STATE_DIRECTORY: the service's state folders (systemd's StateDirectory=), separated by
  // colons; null when unset.
  const char* stateDirectory = nullptr;
};

// This process's own.
LoopEnvironment loopEnvironment();

// Reads the arguments into `s`, and the windows file, when no --windows is given, from `env`.
// An error names what is wrong and, for a value out of range, the range: an unknown option, a
// value out of range (durations finite, at most 30 days; a pass timeout and a rescan above 0;
// a floor of free space from 0 to 50 percent; whole days, at most 36500; jobs from 1 to 1024; a
// size in bytes, or with K, M, G or T (powers of 1024), at most 2^62), no ROOT or more than one,
// a state folder that is not an absolute path. "--help" and "--version" ask for nothing else.
Result<Parsed> parseArgs(int argc, char** argv, const LoopEnvironment& env, Settings& s);

// The lines for a command line that is not valid: "camsweep-loop: PROBLEM" and the usage.
std::string usageError(const Error& e);

}  // namespace camsweep
