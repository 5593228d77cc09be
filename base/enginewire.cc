/*
 * Turns requests and replies into single socket messages and back. sendRequest and receiveRequest
 * carry NUL-separated names with the folder's descriptor, while sendReply and takeReply go through
 * replyText and parseReply for the worded form. Both directions meet in sendMessage and
 * receiveMessage, which alone touch the socket. No state is kept between calls, so matching a
 * reply to its request rests on the caller taking them in order.
 */
#include "base/enginewire.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace camsweep {
namespace {

constexpr std::string_view kPair = "pair";

Error wireError(const std::string& what) {
  return newError("engine wire: " + what);
}

bool carried(const std::string& name) {
  return !name.empty() && name.find('\0') == std::string::npos &&
         name.find('/') == std::string::npos;
}

// The words of a reply before its reason: the pixels, the count, then nine of each fingerprint.
constexpr size_t kFingerprintWords = 9;
// Comes to 20: pixels and count are words 0 and 1, the first fingerprint takes words 2 to 10 and
// the second 11 to 19.
constexpr size_t kReplyWords = 2 + 2 * kFingerprintWords;

// The order must match readFingerprint's. Eight fields go through long long; the hash is written
// apart because it is unsigned, and 18446744073709551615 would otherwise come out as -1.
void addFingerprint(std::string& out, const Fingerprint& f) {
  for (const long long v :
       {static_cast<long long>(f.dev), static_cast<long long>(f.ino),
        static_cast<long long>(f.size), static_cast<long long>(f.mtime.tv_sec),
        static_cast<long long>(f.mtime.tv_nsec), static_cast<long long>(f.ctime.tv_sec),
        static_cast<long long>(f.ctime.tv_nsec), static_cast<long long>(f.hashed ? 1 : 0)}) {
    out += ' ';
    out += std::to_string(v);
  }
  out += ' ';
  out += std::to_string(f.hash);
}

// Takes the whole word or fails: from_chars stops at the first character it cannot use, so "12x"
// is refused, as are an empty word and a number too large for T.
template <typename T>
bool readWord(std::string_view w, T& v) {
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  return ec == std::errc() && end == w.data() + w.size();
}

// Needs nine words from `at` on, which parseReply makes sure of by counting first. On failure `f`
// may already hold the hash, so the caller must drop it.
bool readFingerprint(const std::vector<std::string_view>& w, size_t at, Fingerprint& f) {
  long long dev = 0, ino = 0, size = 0, ms = 0, mns = 0, cs = 0, cns = 0;
  int hashed = 0;
  const bool ok = readWord(w[at], dev) && readWord(w[at + 1], ino) && readWord(w[at + 2], size) &&
                  readWord(w[at + 3], ms) && readWord(w[at + 4], mns) && readWord(w[at + 5], cs) &&
                  readWord(w[at + 6], cns) && readWord(w[at + 7], hashed) &&
                  readWord(w[at + 8], f.hash) && (hashed == 0 || hashed == 1);
  if (!ok) return false;
  f.dev = static_cast<dev_t>(dev);
  f.ino = static_cast<ino_t>(ino);
  f.size = static_cast<off_t>(size);
  f.mtime = {static_cast<time_t>(ms), static_cast<long>(mns)};
  f.ctime = {static_cast<time_t>(cs), static_cast<long>(cns)};
  f.hashed = hashed == 1;
  return true;
}

// With `fd` below 0 no control data goes along. Otherwise the kernel gives the receiver a
// descriptor of its own, and the caller's stays open for the caller to close.
Status sendMessage(int sock, std::string_view text, int fd) {
  struct iovec iov {
    const_cast<char*>(text.data()), text.size()
  };
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  if (fd >= 0) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  for (;;) {
    // A message is sent whole or not at all.
    if (::sendmsg(sock, &msg, MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return fail(errorf("engine wire: send: %w", sysError(errno)));
  }
}

// One message and the descriptor that came with it; none at the end of the stream, or, with
// `flags` MSG_DONTWAIT, when nothing is there.
Result<std::optional<std::string>> receiveMessage(int sock, int flags, Fd* fd, bool& ended) {
  std::array<char, kWireMessage + 1> buf{};
  struct iovec iov {
    buf.data(), buf.size()
  };
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t n = -1;
  bool reset = false;
  for (;;) {
    n = ::recvmsg(sock, &msg, flags | MSG_CMSG_CLOEXEC);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    // The other side ended with requests it had not read: the kernel says so once, before the
    // messages it sent, which are still there to be read.
    if (errno != ECONNRESET || reset) break;
    reset = true;
    ended = true;
  }
  if (n < 0) {
    if (errno == ECONNRESET) return std::optional<std::string>();
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::string>();
    return fail(errorf("engine wire: receive: %w", sysError(errno)));
  }
  // Descriptors are taken before the length and the flags are looked at, so that one that came
  // with a refused message has an owner and gets closed.
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(c), sizeof(int));
      // Only a request carries one; any other is closed at once.
      if (fd != nullptr) {
        *fd = Fd(got);
      } else {
        (void)::close(got);  // nothing was written through it
      }
    }
  }
  if (n == 0) {
    ended = true;
    return std::optional<std::string>();
  }
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    return fail(wireError("a message too long"));
  }
  return std::optional<std::string>(std::string(buf.data(), static_cast<size_t>(n)));
}

}  // namespace

Status sendRequest(int sock, int folderFd, const std::string& a, const std::string& b) {
  // The 2 counts the two NULs: with the 4 bytes of "pair", the names may have 1018 bytes together.
  if (!carried(a) || !carried(b) || kPair.size() + a.size() + b.size() + 2 > kWireMessage) {
    return fail(wireError("a name it cannot carry"));
  }
  std::string text(kPair);
  text += '\0';
  text += a;
  text += '\0';
  text += b;
  return sendMessage(sock, text, folderFd);
}

Result<std::optional<EngineRequest>> receiveRequest(int sock) {
  Fd folder;
  bool ended = false;
  auto m = receiveMessage(sock, 0, &folder, ended);
  if (!m) return fail(m.error());
  const std::optional<std::string>& got = *m;
  if (!got.has_value()) return std::optional<EngineRequest>();
  const std::string& text = *got;
  const size_t first = text.find('\0');
  // Without the test, npos + 1 would wrap to 0 and the search would start over from the beginning.
  const size_t second = first == std::string::npos ? first : text.find('\0', first + 1);
  // Missing separators leave a name empty, and a third NUL ends up inside `b`; `carried` refuses
  // both.
  EngineRequest r;
  if (second != std::string::npos) {
    r.a = text.substr(first + 1, second - first - 1);
    r.b = text.substr(second + 1);
  }
  if (text.substr(0, first) != kPair || !carried(r.a) || !carried(r.b) || !folder.valid()) {
    return fail(wireError("a message that is no request"));
  }
  r.folder = std::move(folder);
  return std::optional<EngineRequest>(std::move(r));
}

// The reader splits at single spaces, so `count` must be non-empty and free of them; only
// `reason`, being last, may hold spaces. `stands` is not sent: parseReply works it out from the
// reason.
std::string replyText(const EngineReply& r) {
  std::string out = std::to_string(r.pixels) + " " + r.count;
  addFingerprint(out, r.a);
  addFingerprint(out, r.b);
  return out + " " + r.reason;
}

// Cuts off exactly 20 words, each ended by a space, and takes the rest as the reason, which must
// not be empty. Two spaces in a row among the words give an empty one, which no field accepts.
Result<EngineReply> parseReply(std::string_view text) {
  std::vector<std::string_view> w;
  size_t start = 0;
  while (w.size() < kReplyWords && start < text.size()) {
    const size_t space = text.find(' ', start);
    if (space == std::string_view::npos) break;
    w.push_back(text.substr(start, space - start));
    start = space + 1;
  }
  EngineReply r;
  const bool ok = w.size() == kReplyWords && start < text.size() && readWord(w[0], r.pixels) &&
                  !w[1].empty() && readFingerprint(w, 2, r.a) &&
                  readFingerprint(w, 2 + kFingerprintWords, r.b);
  if (!ok) return fail(wireError("a message that is no reply"));
  r.count = std::string(w[1]);
  r.reason = std::string(text.substr(start));
  r.stands = r.reason == kResultStands;
  return r;
}

Status sendReply(int sock, const EngineReply& r) {
  return sendMessage(sock, replyText(r), -1);
}

// `ended` is only set here, never cleared, so the caller starts it at false. After a reset it can
// turn true together with a reply, and more may be queued: go on until none is returned.
Result<std::optional<EngineReply>> takeReply(int sock, bool& ended) {
  auto m = receiveMessage(sock, MSG_DONTWAIT, nullptr, ended);
  if (!m) return fail(m.error());
  const std::optional<std::string>& got = *m;
  if (!got.has_value()) return std::optional<EngineReply>();
  auto r = parseReply(*got);
  if (!r) return fail(r.error());
  return std::optional<EngineReply>(std::move(*r));
}

}  // namespace camsweep
