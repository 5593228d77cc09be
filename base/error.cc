/*
 * Makes error values and answers questions about them. newError is where a trace is captured;
 * fileError and formatError wrap a cause through a shared pointer and pass its trace on, so the
 * outermost error still points to where the failure began. The query functions walk that chain
 * from the outside in and stop at the first match.
 */
#include "base/error.h"

#include <execinfo.h>

#include <cctype>
#include <cstring>

#include "base/path.h"

namespace camsweep {
namespace {

std::shared_ptr<const Trace> captureTrace() {
  auto t = std::make_shared<Trace>(48);
  int n = backtrace(t->data(), static_cast<int>(t->size()));
  t->resize(n > 0 ? static_cast<size_t>(n) : 0);
  return t;
}

}  // namespace

Error newError(std::string text) {
  Error e;
  e.text = std::move(text);
  e.trace = captureTrace();
  return e;
}

// The cast matters: tolower is undefined for a negative char. The fallback is lowered too.
std::string lowerDescription(const char* description, std::string fallback) {
  std::string s = description != nullptr ? description : std::move(fallback);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string reasonText(int err) {
  return lowerDescription(strerrordesc_np(err), "errno " + std::to_string(err));
}

Error sysError(int err) {
  Error e = newError(reasonText(err));
  e.sysErrno = err;
  return e;
}

Error fileError(std::string_view op, std::string_view path, int err) {
  Error cause = sysError(err);
  std::string text;
  text.reserve(op.size() + path.size() + cause.text.size() + 3);
  text.append(op).append(" ").append(escapeControls(path)).append(": ").append(cause.text);
  // Filled in by hand, as newError would capture a second trace. The cause is moved from last,
  // after its text and trace have been read.
  Error e;
  e.text = std::move(text);
  e.path = std::string(path);
  e.trace = cause.trace;
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool isErrno(const Error& e, int err) {
  for (const Error* p = &e; p != nullptr; p = p->cause.get()) {
    if (p->sysErrno == err) return true;
  }
  return false;
}

bool isA(const Error& e, ErrorKind kind) {
  for (const Error* p = &e; p != nullptr; p = p->cause.get()) {
    if (p->kind == kind) return true;
  }
  return false;
}

Error ofKind(Error e, ErrorKind kind) {
  e.kind = kind;
  return e;
}

// The view points into `e` or one of its causes, so it must not outlive them.
std::string_view errorPath(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->cause.get()) {
    if (!p->path.empty()) return p->path;
  }
  return {};
}

int endingSignal(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->cause.get()) {
    if (p->termSignal != 0) return p->termSignal;
  }
  return 0;
}

Error withNote(Error e, std::string note) {
  e.notes.push_back(std::move(note));
  return e;
}

// A verb other than %% takes the next argument and prints its text; %w also wraps it if it is an
// error. A missing argument leaves a mark such as "%!s(MISSING)", surplus ones are dropped, and a
// lone % at the end is copied.
Error formatError(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string text;
  const Error* wrapped = nullptr;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      text += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      text += '%';
      continue;
    }
    if (next == args.end()) {
      text.append("%!").append(1, verb).append("(MISSING)");
      continue;
    }
    text.append(next->text);
    if (verb == 'w' && next->err != nullptr && wrapped == nullptr) wrapped = next->err;
    ++next;
  }
  Error e = newError(std::move(text));
  if (wrapped != nullptr) {
    // A copy, so the caller's error need not outlive the new one.
    e.cause = std::make_shared<const Error>(*wrapped);
    if (wrapped->trace) e.trace = wrapped->trace;
  }
  return e;
}

}  // namespace camsweep
