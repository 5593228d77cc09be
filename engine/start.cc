// Starting the library in this process: its limits and the policy of what it may read.
#include <mutex>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/magick.h"

namespace camsweep::engine {

namespace {

// Only the JPEG and PNG decoders may read, no delegate (an outside program) may run, and no
// file may be read by a path of the library's own (the engine hands it bytes). The entries are
// appended to those of ImageMagick's policy.xml: for a coder or delegate the last match rules.
constexpr const char* kPolicy =
    "<policymap>"
    "<policy domain=\"delegate\" rights=\"none\" pattern=\"*\"/>"
    "<policy domain=\"coder\" rights=\"none\" pattern=\"*\"/>"
    "<policy domain=\"coder\" rights=\"read\" pattern=\"{JPEG,PNG}\"/>"
    "<policy domain=\"filter\" rights=\"none\" pattern=\"*\"/>"
    "<policy domain=\"path\" rights=\"none\" pattern=\"*\"/>"
    "</policymap>";

std::once_flag startOnce;
// What the first startEngine returned; empty before.
std::optional<Status> startedWith;

Status setLimit(ResourceType type, int64_t value, const char* what) {
  if (value <= 0) return {};
  if (SetMagickResourceLimit(type, static_cast<MagickSizeType>(value)) == MagickFalse) {
    return fail(newError(std::string("engine: the library refused its ") + what + " limit"));
  }
  return {};
}

Status start(const EngineLimits& limits) {
  MagickCoreGenesis(nullptr, MagickFalse);
  ExceptionInfo* ex = AcquireExceptionInfo();
  const MagickBooleanType policed = SetMagickSecurityPolicy(kPolicy, ex);
  const bool clean = ex->severity == UndefinedException;
  (void)DestroyExceptionInfo(ex);  // returns null
  if (!clean) return fail(newError("engine: the policy was refused"));
  // Older builds of the library (Debian 12's before its later security updates) take a policy
  // only where no policy.xml was loaded, and refuse it otherwise. The engine's own fences then
  // stand alone: it hands the library bytes, never a path, and only bytes that begin as JPEG or
  // PNG, whose decoders it checks were the ones used (engine.cc); what the system's policy must
  // still allow is those two decoders reading.
  if (policed == MagickFalse &&
      (IsRightsAuthorized(CoderPolicyDomain, ReadPolicyRights, "JPEG") == MagickFalse ||
       IsRightsAuthorized(CoderPolicyDomain, ReadPolicyRights, "PNG") == MagickFalse)) {
    return fail(newError("engine: ImageMagick's policy does not let JPEG and PNG be read"));
  }
  for (auto s : {setLimit(MemoryResource, limits.memoryBytes, "memory"),
                 setLimit(MapResource, limits.mapBytes, "map"),
                 setLimit(AreaResource, limits.areaPixels, "area"),
                 setLimit(WidthResource, limits.widthPixels, "width"),
                 setLimit(HeightResource, limits.heightPixels, "height"),
                 setLimit(ThreadResource, limits.threads, "thread"),
                 setLimit(TimeResource, limits.lifetimeSeconds, "time")}) {
    if (!s) return s;
  }
  // No pixel cache on the disk: an image past the memory and map limits is refused, never
  // written out to a temporary file.
  if (SetMagickResourceLimit(DiskResource, 0) == MagickFalse) {
    return fail(newError("engine: the library refused its disk limit"));
  }
  return {};
}

}  // namespace

Status startEngine(const EngineLimits& limits) {
  std::call_once(startOnce, [&] { startedWith = start(limits); });
  return engineStarted();
}

Status engineStarted() {
  if (!startedWith) return fail(newError("engine: not started (startEngine)"));
  return *startedWith;
}

}  // namespace camsweep::engine
