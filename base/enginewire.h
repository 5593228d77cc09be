// The wire between a pass and its comparison workers (camsweep-engine): a SOCK_SEQPACKET
// socket pair, one message for each request and one for each reply, the replies in the order
// of the requests.
//
// A request: "pair", a NUL, the chunk's name, a NUL, its successor's name, with a descriptor of
// the camera folder attached (SCM_RIGHTS): the worker opens both names beneath it, and nothing
// else. A reply, in words separated by one space: the chunk's size in pixels (identify's),
// compare's count as it prints it ("-" when there is none), each chunk's fingerprint as decoded
// (device, inode, size, modification and change time in seconds and nanoseconds, whether it
// was hashed, the hash), the chunk's first, and last, to the end of the message, the reason the
// pair goes to the tools ("none" when the worker's result stands).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/fingerprint.h"

namespace camsweep {

// The longest message either side sends or takes: two names of a folder and their separators.
inline constexpr size_t kWireMessage = 1024;

struct EngineRequest {
  std::string a, b;  // names in the folder
  Fd folder;         // the camera folder, as sent
};

// The reason word of a reply whose result stands (engine/engine.h's reasonName of its `none`).
inline constexpr std::string_view kResultStands = "none";

struct EngineReply {
  // Why the pair goes to the tools, in the engine's words, for logs; kResultStands when the
  // worker's result stands, and then `stands`, which is what a pass decides by.
  std::string reason = std::string(kResultStands);
  bool stands = true;
  int64_t pixels = 0;
  std::string count = "-";
  Fingerprint a{}, b{};
};

// Sends the request for `a` against `b` (names in the folder open as `folderFd`). Errors: the
// system's (the worker gone: EPIPE, never SIGPIPE), or a name that the wire cannot carry
// (empty, a NUL or a slash in it, or too long).
Status sendRequest(int sock, int folderFd, const std::string& a, const std::string& b);

// Waits for the next request; none at the end of the stream. Errors: the system's, or a message
// that is no request.
Result<std::optional<EngineRequest>> receiveRequest(int sock);

Status sendReply(int sock, const EngineReply& r);

// The next reply if one is there, without waiting; none when nothing is there for now.
// `ended` is set when the other side has closed its end. Errors: the system's, or a message
// that is no reply.
Result<std::optional<EngineReply>> takeReply(int sock, bool& ended);

// The text of a reply, and its reading.
std::string replyText(const EngineReply& r);
Result<EngineReply> parseReply(std::string_view text);

}  // namespace camsweep
