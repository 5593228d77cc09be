// The engine's own view of MagickCore: the library's header, and whether the library was
// started in this process. Included by the engine's sources only.
#pragma once

#include <magick/MagickCore.h>

#include "base/error.h"

namespace camsweep::engine {

// What startEngine returned, or an error when it was never called.
Status engineStarted();

}  // namespace camsweep::engine
