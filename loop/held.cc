/*
 * Words two warnings for the loop's output, about a camera that stays busy and a lock file open to
 * other users; only the first carries state between calls, in the caller's warnedAt.
 */
#include "loop/held.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/path.h"

namespace camsweep {

bool warnHeld(const Output& say, const std::string& camera, double since, double& warnedAt,
              double t, double after) {
  if (after <= 0 || since < 0 || t - since < after) return false;
  // Asked only past the threshold, since this call also updates warnedAt.
  if (!sayAgain(warnedAt, t, kWarnEvery, since)) return false;
  // Rounded down: 119 s is told as "119 s", 179 s as "2 minutes".
  const long long minutes = static_cast<long long>((t - since) / 60);
  const std::string took = minutes >= 2 ? std::to_string(minutes) + " minutes"
                                        : std::to_string(static_cast<long long>(t - since)) + " s";
  say.write("camsweep-loop: " + escapeControls(camera) + " has been busy for " + took +
                ": another pass holds it (one run by hand, another loop, another host's through "
                "the lock file) and its chunks wait\n",
            Priority::warning);
  return true;
}

void warnLockFileMode(const std::string& file, const Output& say) {
  struct stat st;
  // lstat does not follow a symbolic link, so one is passed over in silence.
  if (file.empty() || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & S_IRWXO) == 0) return;
  // The mask leaves at most four octal digits, which fit with the terminator.
  char mode[8];
  (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  say.write("camsweep-loop: the lock file " + escapeControls(file) +
                " may be used by any user (mode " + mode +
                "): whoever reads it can name a camera folder so that it holds another "
                "camera's lock; chmod o= " +
                escapeControls(file) + "\n",
            Priority::warning);
}

}  // namespace camsweep
