// Helpers for the test suites: temporary trees, files, stand-in tools and child processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace camsweep::testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

// Writes `content` to `path`, making missing parent directories.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
void makeDirs(const std::string& path);
// Removes `path` and everything below it; nothing when it is missing.
void removeTree(const std::string& path);
// Sets the modification time to `sec` seconds and `nsec` nanoseconds after the epoch.
void setMtime(const std::string& path, long long sec, long nsec = 0);
// Writes an executable /bin/sh script named `name` into `dir`.
void writeScript(const std::string& dir, const std::string& name, const std::string& body);
// Every regular file and link below `root`, as paths relative to it, sorted.
std::vector<std::string> listTree(const std::string& root);

struct ProcessResult {
  int exitCode = -1;   // the exit status, or -1 when ended by a signal
  int termSignal = 0;  // the signal that ended it, or 0
  std::string out;
  std::string err;
  bool timedOut = false;  // killed (SIGKILL) because it outlasted the time it was given
};

// Runs `argv` (argv[0] a path) with `env` added to (and overriding) the current environment,
// in `cwd` when not empty, and waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {}, const std::string& cwd = "");

// A process started and not yet waited for; its standard output and error are pipes.
struct StartedProcess {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
};
StartedProcess startProcess(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env = {}, const std::string& cwd = "");
// Reads the process's output to its end and waits for it.
ProcessResult finishProcess(StartedProcess& p);
// The same, killing it (SIGKILL, `timedOut` set) when it has not ended within `timeoutMs`.
ProcessResult finishProcess(StartedProcess& p, int timeoutMs);

// Waits up to `timeoutMs` for `path` to exist.
bool waitForFile(const std::string& path, int timeoutMs);

// Whether process `pid` has a descriptor open on the folder `dir`.
bool holdsOpen(pid_t pid, const std::string& dir);

// Moves the calling test process into a mount namespace of its own, with no propagation to
// the machine's, so that a mount made for a test is seen by it and its children alone and
// goes away with them. False where that cannot be done (not root, no namespaces).
bool enterPrivateMounts();

// True when the tests run as root, so that they can mount file systems.
bool isRoot();

// A line of the windows file as camsweep writes it, made here on its own from what follows its
// check, "TIME PATH" (PATH as the file holds it, escaped): "SIZE CRC TIME PATH\n", SIZE and CRC
// the byte count and CRC-32 of "TIME PATH".
std::string windowsLine(const std::string& rest);

// Whether `line` (without its newline) is a windows line whose check holds; `rest` then gets its
// "TIME PATH".
bool windowsCheckHolds(const std::string& line, std::string* rest = nullptr);

// A PNG of a few dozen bytes that declares `w` x `h` pixels: a decompression bomb's header with
// one stored deflate block of a single row's worth of nothing.
std::string declaredPng(uint32_t w, uint32_t h);

}  // namespace camsweep::testsupport
