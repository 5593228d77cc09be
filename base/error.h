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

struct Error {
  std::string text;
  // The system error (errno value) this error stands for itself; 0 if none.
  int sysErrno = 0;
  // The signal that ended a tool run this error stands for; 0 if none.
  int termSignal = 0;
  // The file a file operation's error names, as the caller gave it (unescaped); "" if none.
  std::string path;
  // The file named is refused as damaged, by what the system says of it (a chunk whose size
  // shows a broken upload), not by an operation that failed on it.
  bool damaged = false;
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
