/*
 * Turns an error and the pass's position into the text of a failure report. failureReport puts the
 * error's text first, then positionText's labelled lines, then traceText's frames. positionText
 * gathers notes along the error's chain of causes and leaves the step's wording to stepText, which
 * hands the tests of a pair on to testStepText. traceText has functionAt look recorded code
 * addresses up in the loaded program's symbols, and drops the leading frames that isErrorMaking
 * recognizes.
 */
#include "cmd/report.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <string_view>

#include "base/path.h"
#include "motion/movement.h"
#include "motion/parse.h"

namespace camsweep {
namespace {

// The function's name from a symbol: demangled, without its parameters, its namespace or
// the return type of a template.
std::string functionName(const char* symbol) {
  int status = 0;
  // The demangled buffer is malloc's and must be freed here, after its text is copied into s. On
  // failure the raw symbol stands in, so main, which is not mangled, stays main.
  char* d = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  std::string s = status == 0 && d != nullptr ? d : symbol;
  std::free(d);
  // Cut at the parameter list: the first "(" outside angle brackets.
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') ++depth;
    if (s[i] == '>') --depth;
    if (s[i] == '(' && depth == 0) {
      s.resize(i);
      break;
    }
  }
  // Template arguments make long names; the template's own name says enough.
  std::string out;
  // Only the outermost "<" writes anything, so nested arguments shrink to one pair:
  // "Box<Pair<int>>::get" becomes "Box<>::get".
  depth = 0;
  for (char c : s) {
    if (c == '<') {
      if (depth++ == 0) out += "<>";
      continue;
    }
    if (c == '>') {
      --depth;
      continue;
    }
    if (depth == 0) out += c;
  }
  // The qualifier that every function of the command shares adds nothing.
  for (std::string_view ns : {"camsweep::(anonymous namespace)::", "camsweep::"}) {
    if (out.rfind(ns, 0) == 0) out.erase(0, ns.size());
  }
  return out;
}

// The function whose code holds `addr`, or "" when the program's symbols do not tell: a
// symbol is taken only when the address lies inside it, so no neighbour is named instead.
std::string functionAt(void* addr) {
  Dl_info info{};
  void* entry = nullptr;
  if (::dladdr1(addr, &info, &entry, RTLD_DL_SYMENT) == 0) return "";
  const auto* sym = static_cast<const ElfW(Sym)*>(entry);
  if (info.dli_sname == nullptr || sym == nullptr || info.dli_saddr == nullptr) return "";
  auto off = static_cast<size_t>(static_cast<char*>(addr) - static_cast<char*>(info.dli_saddr));
  // A function local to its file is not among the symbols dladdr1 searches, so traceText leaves it
  // out. An offset equal to the size passes: the return address of a function's closing call can
  // lie just past its end.
  if (sym->st_size != 0 && off > sym->st_size) return "";
  return functionName(info.dli_sname);
}

// Matches a whole name, or one followed by the "<>" that functionName leaves for template
// arguments; newErrorList would not match newError.
bool isErrorMaking(std::string_view fn) {
  for (std::string_view f : {"newError", "sysError", "fileError", "formatError", "errorf",
                             "canceledError", "captureTrace", "statusError"}) {
    if (fn == f || fn.starts_with(std::string(f) + "<>")) return true;
  }
  return false;
}

std::string testStepText(const Error& e, const PassPosition& at) {
  const std::string pair = escapeControls(at.chunk) + ", " + escapeControls(at.successor);
  switch (at.test.step) {
    case TestStep::identify:
      return "identify on the chunk " + escapeControls(at.chunk);
    case TestStep::size:
      return "reading the chunk's size from identify's output";
    case TestStep::compare:
      return "compare on the pair " + pair;
    case TestStep::count:
      // Cancellation is asked about first: a compare killed by the interrupt can carry an ending
      // signal too, and would otherwise be reported as a plain signal.
      if (isCancellation(e)) return "compare was killed by the interrupt for the pair " + pair;
      if (endingSignal(e) != 0) return "compare ended by a signal for the pair " + pair;
      return "compare's count did not parse for the pair " + pair;
  }
  return "";
}

std::string stepText(const Error& e, const PassPosition& at) {
  switch (at.step) {
    case PassStep::root:
      return "opening or listing the recording tree " + escapeControls(at.root);
    case PassStep::camera:
      return "opening, locking or listing the camera folder";
    case PassStep::status:
      return "reading the status of the chunk";
    case PassStep::test:
      return testStepText(e, at);
    case PassStep::move:
      return "moving the chunk into the movement tree";
    case PassStep::deletion:
      return "deleting the chunk";
    case PassStep::windows:
      return "reading or writing the movement windows kept in " + escapeControls(at.windows);
  }
  return "";
}

}  // namespace

std::string positionText(const Error& e, const PassPosition& at) {
  std::string out;
  auto line = [&](std::string_view label, std::string_view text) {
    out.append(label).append(text).append("\n");
  };
  if (!at.camera.empty()) line("camera:    ", escapeControls(at.camera));
  if (!at.chunk.empty()) line("chunk:     ", escapeControls(at.chunk));
  if (!at.successor.empty()) line("successor: ", escapeControls(at.successor));
  line("step:      ", stepText(e, at));
  if (at.step == PassStep::test && at.test.step == TestStep::count) {
    const std::string_view whole = at.test.compareOutput;
    std::string_view said = shownOutput(whole);
    line("compare:   ", said.empty()
                            ? "(wrote nothing)"
                            : quoteText(said) + omittedText(whole, at.test.compareDropped));
    // The note needs output that names the successor and not the chunk: for t1.jpg and t2.jpg, a
    // message about t2.jpg alone earns it, one naming both does not. Base names are compared, so
    // the folder part that compare prints may differ from the pass's own.
    if (!isCancellation(e) && !said.empty() &&
        said.find(baseName(at.successor)) != std::string_view::npos &&
        said.find(baseName(at.chunk)) == std::string_view::npos) {
      line("note:      ", "compare names the successor: it may be damaged or still being written");
    }
  }
  for (const Error* p = &e; p != nullptr; p = p->cause.get()) {
    for (const std::string& note : p->notes) line("note:      ", note);
  }
  if (isCancellation(e)) line("note:      ", "the pass was interrupted; this is not a fault");
  return out;
}

std::string traceText(const Error& e) {
  const Trace* frames = nullptr;
  // There is no break here: the last non-empty trace in the chain wins, which is the one nearest
  // the origin of the failure.
  for (const Error* p = &e; p != nullptr; p = p->cause.get()) {
    if (p->trace && !p->trace->empty()) frames = p->trace.get();
  }
  if (frames == nullptr) return "(no trace)\n";
  std::string out;
  int index = 0;
  bool made = false;
  for (void* addr : *frames) {
    std::string fn = functionAt(addr);
    if (fn.empty()) continue;
    // The frames of the error's own making come first; the report starts below them.
    if (!made && isErrorMaking(fn)) continue;
    // From the first kept frame on, a function with an error-making name is an ordinary caller and
    // stays. The index counts printed frames only, so newError, parseCount, main gives "#0
    // parseCount" and "#1 main".
    made = true;
    out.append("#").append(std::to_string(index++)).append(" ").append(fn).append("\n");
    if (fn == "main") break;
  }
  if (out.empty()) return "(no trace)\n";
  return out;
}

std::string failureReport(const Error& e, const PassPosition& at) {
  std::string report = "panic: ";
  report.append(e.text).append("\n\n").append(positionText(e, at)).append("\n");
  report.append(traceText(e));
  return report;
}

}  // namespace camsweep
