// The command's entry: binds the interrupt to the run's token, runs one pass, and turns a
// failure into the failure report and exit status 2.
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/log.h"
#include "sweep/sweep.h"

namespace camsweep {
namespace {

constexpr int kFailureStatus = 2;

// A command started with 0, 1 or 2 closed would otherwise hand those numbers to files it
// opens, and a tool's output could land in them.
void ensureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) ::close(null);
    }
  }
}

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = status == 0 && d != nullptr ? d : name;
  std::free(d);
  return s;
}

// The call stack where the failure arose (the innermost error that recorded one), one frame
// a line, innermost first.
std::string traceText(const Error& e) {
  const Trace* frames = nullptr;
  for (const Error* p = &e; p != nullptr; p = p->cause.get()) {
    if (p->trace && !p->trace->empty()) frames = p->trace.get();
  }
  if (frames == nullptr) return "(no trace)\n";
  std::string out;
  int index = 0;
  for (void* addr : *frames) {
    Dl_info info{};
    std::string function = "?";
    std::string where = "?";
    if (::dladdr(addr, &info) != 0) {
      if (info.dli_sname != nullptr) function = demangle(info.dli_sname);
      if (info.dli_fname != nullptr) {
        char off[32];
        std::snprintf(
            off, sizeof off, "+0x%zx",
            static_cast<size_t>(static_cast<char*>(addr) - static_cast<char*>(info.dli_fbase)));
        where = std::string(info.dli_fname) + off;
      }
    }
    out.append("#").append(std::to_string(index++)).append(" ").append(function);
    out.append("\n\t").append(where).append("\n");
  }
  return out;
}

void writeFailureReport(const Error& e) {
  std::string report = "panic: ";
  report.append(e.text).append("\n\n").append(traceText(e));
  (void)writeAll(STDERR_FILENO, report);
}

}  // namespace
}  // namespace camsweep

int main(int argc, char** argv) {
  using namespace camsweep;
  ensureStandardDescriptors();
  if (argc < 2) {
    (void)writeAll(STDERR_FILENO, "usage: camsweep ROOT\n");
    return kFailureStatus;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto ctx = bindInterrupt();
  if (!ctx) {
    writeFailureReport(ctx.error());
    return kFailureStatus;
  }
  auto done = Run(*ctx, args);
  // The interrupt stays blocked until the process ends, so a late one cannot cut the report
  // short or change the exit status.
  ctx->signalFd.reset();
  if (!done) {
    writeFailureReport(done.error());
    return kFailureStatus;
  }
  return 0;
}
