// Error values: a message, optionally wrapping a cause that stays inspectable.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace camsweep {

// Return addresses of the call stack where an error was first made.
using Trace = std::vector<void*>;

// What a failure is, set where it arises, for the callers that decide on it (the pass's
// record, camsweep-loop): never read back from an error's text, which is for people.
enum class ErrorKind {
  none,
  toolNotRun,     // a tool not found on the search path, not started, or not waited for
  toolExited,     // a tool that ended with a non-zero exit status
  toolSignalled,  // a tool ended by a signal (termSignal says which)
  leadsOut,       // a link that leads out of the recording tree (path names it)
  damaged,        // a damaged upload, refused by what the system says of it (path names it)
  windowsUnread,  // the windows file cannot be read as a whole (path names it)
};

struct Error {
  std::string text;
  // What it is; none for an error that only its text describes.
  ErrorKind kind = ErrorKind::none;
  // The system error (errno value) this error stands for itself; 0 if none.
  int sysErrno = 0;
  // The signal that ended a tool run this error stands for; 0 if none.
  int termSignal = 0;
  // The file a file operation's error names, as the caller gave it (unescaped); "" if none.
  std::string path;
  // The wrapped cause, if any.
  std::shared_ptr<const Error> cause;
  // Facts found on the way that the text does not hold ("mkdir PATH: permission denied"),
  // for the failure report.
  std::vector<std::string> notes;
  // Where the error was made; shared by copies.
  std::shared_ptr<const Trace> trace;
};

// A value or the error that kept it from being made. [[nodiscard]]: a call whose result is
// dropped does not compile with -Werror, so an error cannot be lost by forgetting it; a
// result dropped on purpose is cast to void with a comment that says why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};
using Status = Result<void>;

// A plain error with the given text.
Error newError(std::string text);

// The system's reason for errno value `err`, in lower case ("no such file or directory").
std::string reasonText(int err);

// A system description ("No such file or directory") in lower case, or `fallback` when the
// system has none.
std::string lowerDescription(const char* description, std::string fallback);

// An error standing for errno value `err`; its text is the reason.
Error sysError(int err);

// A file operation's error: "OP PATH: REASON" (the path's control bytes escaped), wrapping the
// system error.
Error fileError(std::string_view op, std::string_view path, int err);

// True when `e` or any cause it wraps stands for errno value `err`.
bool isErrno(const Error& e, int err);

// True when `e` or any cause it wraps is of kind `kind`.
bool isA(const Error& e, ErrorKind kind);

// `e` with its kind set to `kind`.
Error ofKind(Error e, ErrorKind kind);

// The file that `e`, or the first cause it wraps that names one, names; "" if none.
std::string_view errorPath(const Error& e);

// The signal that ended the tool run that `e`, or a cause it wraps, stands for; 0 if none.
int endingSignal(const Error& e);

// `e` with `note` added to its notes.
Error withNote(Error e, std::string note);

// One argument of errorf: a text for %s or an error for %w.
struct FormatArg {
  FormatArg(std::string_view s) : text(s) {}
  FormatArg(const std::string& s) : text(s) {}
  FormatArg(const char* s) : text(s) {}
  FormatArg(const Error& e) : text(e.text), err(&e) {}
  std::string_view text;
  const Error* err = nullptr;
};

// Builds an error from a format: %s prints a text, %w prints an error's text and wraps that
// error (at most one %w), %% prints a percent sign. Arguments are taken in order.
Error formatError(std::string_view format, std::initializer_list<FormatArg> args);

template <class... A>
Error errorf(std::string_view format, const A&... args) {
  return formatError(format, {FormatArg(args)...});
}

// Convenience for returning an error from a function that returns Result or Status.
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

}  // namespace camsweep
