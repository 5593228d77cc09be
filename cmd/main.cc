// The command's entry: binds the interrupt to the run's token, runs one pass, and turns a
// failure into the failure report and exit status 2.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/log.h"
#include "cmd/report.h"
#include "sweep/record.h"
#include "sweep/sweep.h"

#ifndef CAMSWEEP_VERSION
#define CAMSWEEP_VERSION "unknown"
#endif

namespace camsweep {
namespace {

constexpr int kFailureStatus = 2;

constexpr char kHelp[] =
    "usage: camsweep ROOT\n"
    "Makes one pass over the recording tree ROOT: for every camera folder, in name order, each\n"
    "chunk is compared with the next; what shows movement, or falls in the 3 minutes after it,\n"
    "is moved into the movement tree (ROOT with \"record\" replaced by \"movement\"); the first\n"
    "chunk that does neither is deleted, and the pass ends there. Further arguments are ignored.\n"
    "\n"
    "  --help     show this and end (only as the first argument)\n"
    "  --version  show the version and end (only as the first argument)\n"
    "\n"
    "The environment may ask for more (see camsweep(1)): CAMSWEEP_WINDOWS=FILE keeps each\n"
    "camera's window between passes; CAMSWEEP_CAMERAS=NAME[/NAME...] sweeps only those camera\n"
    "folders; CAMSWEEP_CONFINED=1 refuses links that lead out of ROOT; CAMSWEEP_RECORD_FD=N\n"
    "writes a record of the pass to descriptor N; CAMSWEEP_LOCK_FILE=FILE locks the cameras in\n"
    "FILE too, for hosts that share the tree; CAMSWEEP_AHEAD=N runs the tests of the next N\n"
    "pairs side by side; CAMSWEEP_LARGEST=BYTES refuses chunks larger than BYTES or mostly\n"
    "holes; CAMSWEEP_KEEP_BOTH=1 keeps a saved copy that a chunk of the same name and other\n"
    "bytes would replace, beside it. Without CAMSWEEP_WINDOWS, beside a camsweep-loop of the\n"
    "same tree, the pass uses that loop's windows and lock files, or does not run where it\n"
    "cannot.\n";

// A command started with 0, 1 or 2 closed would otherwise hand those numbers to files it
// opens, and a tool's output could land in them.
void ensureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int null = ::open("/dev/null", O_RDWR);
      // Opened on the lowest free number, the closed one; any other is not needed.
      if (null >= 0 && null != fd) (void)::close(null);
    }
  }
}

// Where standard error refuses the report, the exit status still tells.
void writeFailureReport(const Error& e, const PassPosition& at) {
  (void)writeAll(STDERR_FILENO, failureReport(e, at));
}

constexpr std::string_view kOutOfMemory = "panic: out of memory\n\n";

// Memory ran out: the report is built from what is already there, and where even that cannot
// be had, its first line alone is written.
void writeOutOfMemoryReport(const PassPosition& at) {
  static constexpr std::string_view kFirst = kOutOfMemory;
  try {
    Error e;
    e.text = "out of memory";
    e.sysErrno = ENOMEM;
    writeFailureReport(e, at);
  } catch (const std::bad_alloc&) {
    (void)writeAll(STDERR_FILENO, kFirst);  // as above: the status tells
  }
}

// Whether the allocator has room for the process to start. Where it has not, the C++ runtime
// could not even make its reserve for exceptions, and the first allocation that fails would
// abort the command rather than throw: asked of malloc first (an amount above that reserve, below
// what malloc maps on its own), the answer is the report's first line.
bool roomToStart() {
  static void* volatile room;  // volatile: the compiler may not drop the probe
  room = std::malloc(size_t{256} * 1024);
  const bool had = room != nullptr;
  std::free(room);
  return had;
}

// Memory ran out before the pass began, where nothing catches it: a start so short of memory
// may not even have the room to throw, so the report's first line is written at once.
[[noreturn]] void outOfMemoryAtStart() {
  (void)writeAll(STDERR_FILENO, kOutOfMemory);  // as above: the status tells
  ::_exit(kFailureStatus);
}

}  // namespace
}  // namespace camsweep

int main(int argc, char** argv) {
  using namespace camsweep;
  std::set_new_handler(outOfMemoryAtStart);
  ensureStandardDescriptors();
  if (!roomToStart()) {
    (void)writeAll(STDERR_FILENO, kOutOfMemory);  // the status tells too
    return kFailureStatus;
  }
  // An ignored SIGCHLD, inherited across exec, would make the kernel reap the tools itself.
  (void)::signal(SIGCHLD, SIG_DFL);  // fails only for a signal number the system lacks
  if (argc < 2) {
    (void)writeAll(STDERR_FILENO, "usage: camsweep ROOT\n");  // the status tells too
    return kFailureStatus;
  }
  // Only a first argument that is exactly one of these: a tree of that name is reached as
  // ./--help. Where standard output refuses the text, the status still tells.
  if (std::string_view(argv[1]) == "--help") {
    (void)writeAll(STDOUT_FILENO, kHelp);
    return 0;
  }
  if (std::string_view(argv[1]) == "--version") {
    (void)writeAll(STDOUT_FILENO, "camsweep " CAMSWEEP_VERSION "\n");
    return 0;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto ctx = bindInterrupt();
  if (!ctx) {
    writeFailureReport(ctx.error(), PassPosition{});
    return kFailureStatus;
  }
  // Looking for a camsweep-loop of the tree reads folders and paths: memory may run out there.
  std::optional<Result<PassOptions>> read;
  try {
    read.emplace(passOptions(args[0]));
  } catch (const std::bad_alloc&) {
    ctx->signalFd.reset();
    writeOutOfMemoryReport(PassPosition{});
    return kFailureStatus;
  }
  Result<PassOptions>& options = *read;
  if (!options) {
    writeFailureReport(options.error(), PassPosition{});
    return kFailureStatus;
  }
  RecordSink record{.fd = options->recordFd};
  if (record.fd >= 0) {
    // A reader of the record that has gone away makes the writes fail, not the pass end.
    const sigset_t pipe = signalSet({SIGPIPE});
    (void)sigprocmask(SIG_BLOCK, &pipe, nullptr);  // cannot fail for a signal the system has
  }
  recordStart(record);
  PassPosition at;
  Status done;
  // From here on a bad_alloc gives the report with the pass's position.
  std::set_new_handler(nullptr);
  try {
    done = Run(*ctx, args, *options, &at, &record);
  } catch (const std::bad_alloc&) {
    ctx->signalFd.reset();
    writeOutOfMemoryReport(at);
    return kFailureStatus;
  }
  // The interrupt stays blocked until the process ends, so a late one cannot cut the report
  // short or change the exit status.
  ctx->signalFd.reset();
  if (!done) {
    writeFailureReport(done.error(), at);
    const PassFailure failed = failureOf(done.error(), at);
    if (auto unmoved = unmovedOf(at)) recordUnmoved(record, *unmoved);
    recordEnd(record, &failed);
    return kFailureStatus;
  }
  recordEnd(record, nullptr);
  return 0;
}
