// Running the built command in end-to-end tests and reading what it wrote.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace camsweep::testsupport {

struct PassResult {
  ProcessResult proc;
  std::vector<std::string> messages;  // log lines without their time stamps
  std::string report;                 // the failure report's first line, without "panic: "
};

// The lines of `s`, without their newlines.
inline std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    start = nl == std::string::npos ? s.size() : nl + 1;
  }
  return out;
}

// Runs one pass with TZ=UTC0 and the given environment, and checks that nothing went to
// standard output, that every log line carries the time of the run, and that the report (if
// any) is followed by a blank line and a trace.
inline PassResult runPass(const std::vector<std::string>& args, std::vector<std::string> env,
                          const std::string& cwd) {
  std::vector<std::string> argv{CAMSWEEP_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // With CAMSWEEP_VALGRIND set, the command runs under memcheck: any error or leak makes it
  // exit with 99 and its log is shown.
  static int runs = 0;
  const char* valgrind = std::getenv("CAMSWEEP_VALGRIND");
  std::string vgLog;
  if (valgrind != nullptr && *valgrind != 0) {
    const char* tmp = std::getenv("TMPDIR");
    vgLog = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/camsweep-valgrind." +
            std::to_string(getpid()) + "." + std::to_string(++runs) + ".log";
    argv.insert(argv.begin(),
                {"/usr/bin/valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                 "--show-leak-kinds=all", "--errors-for-leak-kinds=all", "--log-file=" + vgLog});
  }
  env.push_back("TZ=UTC0");
  // time(2) reads a coarser clock than the command's log lines; use the same one.
  auto now = [] {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  time_t before = now();
  PassResult r;
  r.proc = runProcess(argv, env, cwd);
  time_t after = now();
  if (!vgLog.empty()) {
    EXPECT_NE(r.proc.exitCode, 99) << "valgrind found errors:\n" << readFile(vgLog);
    unlink(vgLog.c_str());
  }
  EXPECT_EQ(r.proc.out, "") << "nothing goes to standard output";
  static const std::regex line(R"(^(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) (.*)$)");
  const std::string& err = r.proc.err;
  size_t start = 0;
  while (start < err.size()) {
    size_t nl = err.find('\n', start);
    std::string l = err.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? err.size() : nl + 1;
    if (l.rfind("panic: ", 0) == 0) {
      r.report = l.substr(7);
      EXPECT_NE(err.find("\n\n", start - 1), std::string::npos) << "a blank line follows";
      EXPECT_NE(err.find("#0 "), std::string::npos) << "a trace follows";
      break;
    }
    std::smatch m;
    if (!std::regex_match(l, m, line)) {
      ADD_FAILURE() << "not a log line: " << l;
      continue;
    }
    struct tm tm {};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    time_t stamp = timegm(&tm);
    EXPECT_GE(stamp, before) << l;
    EXPECT_LE(stamp, after) << l;
    r.messages.push_back(m[7]);
  }
  return r;
}

}  // namespace camsweep::testsupport

// The names the end-to-end tests share, brought in with `using namespace camsweep::e2e;`.
namespace camsweep::e2e {
using testsupport::exists;
using testsupport::listTree;
using testsupport::PassResult;
using testsupport::readFile;
using testsupport::setMtime;
using testsupport::TempDir;
using testsupport::writeFile;
using testsupport::writeScript;
using V = std::vector<std::string>;
}  // namespace camsweep::e2e
