// The failure report: "panic: " and the error's text, a blank line, then where the pass stood
// and the call stack where the error arose.
#pragma once

#include <string>

#include "base/error.h"
#include "sweep/sweep.h"

namespace camsweep {

// The lines that say where the pass stood: the camera folder, the chunk being settled and its
// successor, and the step that failed, in words an operator reads at a glance.
std::string positionText(const Error& e, const PassPosition& at);

// The function-level frames of the call stack where `e` (or the innermost error it wraps)
// was made, innermost first, from the function that made it up to main: "#0 parseCount".
// Names only: no addresses, parameters or namespaces. "(no trace)" when none was recorded.
std::string traceText(const Error& e);

// The whole report, ending in a newline.
std::string failureReport(const Error& e, const PassPosition& at);

}  // namespace camsweep
