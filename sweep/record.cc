/*
 * Writes a pass's events as lines of tab-separated fields, reads such lines back into a
 * PassRecord, and sorts an error into the kind of failure that is recorded. Nearly all writing
 * goes through writeLine, which escapes the fields and gives up the descriptor once a write fails.
 * Reading runs the other way: readRecord cuts out whole lines, readRecordLine splits and unescapes
 * them, and takeFields picks the handler by the first field and the number of fields. Writer and
 * reader must therefore change together, field for field.
 */
#include "sweep/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/cancel.h"
#include "base/log.h"
#include "base/path.h"
#include "motion/movement.h"
#include "sweep/damaged.h"

namespace camsweep {
namespace {

// The reader accepts this line wherever it stands and takes nothing from it; a record without it
// is read all the same.
constexpr std::string_view kRecordLine = "camsweep record 1";

// Used in both directions: kindName looks up the name to write, takeFailure the kind to read. A
// kind left out of this table would be written as "other" and come back as that.
constexpr struct {
  FailureKind kind;
  std::string_view name;
} kKinds[] = {
    {FailureKind::content, "content"},
    {FailureKind::link, "link"},
    {FailureKind::damaged, "damaged"},
    {FailureKind::space, "space"},
    {FailureKind::permission, "permission"},
    {FailureKind::gone, "gone"},
    {FailureKind::tool, "tool"},
    {FailureKind::interrupt, "interrupt"},
    {FailureKind::windows, "windows"},
    {FailureKind::memory, "memory"},
    {FailureKind::other, "other"},
};

// Each field is escaped before the tabs are put between them, so a tab inside a path cannot pass
// for a separator. Setting `fd` to -1 turns every later call into a no-op; the descriptor itself
// is not closed here.
void writeLine(RecordSink& r, std::initializer_list<std::string_view> fields) {
  if (r.fd < 0) return;
  std::string line;
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) line += '\t';
    first = false;
    line += escapeControls(f);
  }
  line += '\n';
  // A reader that has gone away is not waited for, nor written to again.
  if (!writeAll(r.fd, line)) r.fd = -1;
}

// Whether this process may read `path`: false only when it is refused for want of permission.
bool mayRead(const std::string& path) {
  // With no path there is no file to be refused, so permission is not blamed.
  if (path.empty()) return true;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a pipe, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return fd.valid() || (errno != EACCES && errno != EPERM);
}

// A failure within the movement test is named by its inner step, such as "count". "test" and
// "other" stand for values that no case lists.
std::string stepName(const PassPosition& at) {
  switch (at.step) {
    case PassStep::root:
      return "root";
    case PassStep::camera:
      return "camera";
    case PassStep::status:
      return "status";
    case PassStep::test:
      switch (at.test.step) {
        case TestStep::identify:
          return "identify";
        case TestStep::size:
          return "size";
        case TestStep::compare:
          return "compare";
        case TestStep::count:
          return "count";
      }
      return "test";
    case PassStep::move:
      return "move";
    case PassStep::deletion:
      return "deletion";
    case PassStep::windows:
      return "windows";
  }
  return "other";
}

// The kind of a failure of the movement test, and the file it blames.
PassFailure testFailure(const Error& e, const PassPosition& at, PassFailure f) {
  // The chunk is blamed unless a branch says otherwise. A tool that did not start or was ended by
  // a signal is looked for first, since neither says anything about the content of a file that can
  // be read.
  f.file = at.chunk;
  if (isA(e, ErrorKind::toolNotRun)) {
    f.kind = FailureKind::tool;
    f.file.clear();
  } else if (endingSignal(e) != 0) {
    // A tool ended by a signal (the kernel's out-of-memory killer): nothing to say of a file.
    f.kind = FailureKind::other;
  } else if (!mayRead(at.chunk)) {
    // The chunk is tried before the successor, so when neither may be read the chunk is blamed.
    f.kind = FailureKind::permission;
  } else if (at.test.step == TestStep::count && !mayRead(at.successor)) {
    f.kind = FailureKind::permission;
    f.file = at.successor;
  } else {
    f.kind = FailureKind::content;
    // The fault is copied in this branch alone, so a failure of another kind carries none from
    // here. If compare's words name c.jpg but not the chunk a.jpg, the blame moves to c.jpg on the
    // next line.
    f.fault = at.test.fault;
    if (at.test.step == TestStep::count && namesSuccessor(at)) f.file = at.successor;
  }
  return f;
}

// Empty fields are kept: two tabs in a row give an empty field between them, and an empty line
// gives one empty field, so f[0] exists for takeFields. The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

// True only when the whole string is a number that fits T: "", "12x" and an overflow are refused.
// `out` is to be used only then.
template <class T>
bool number(const std::string& s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

using Fields = std::vector<std::string>;

// takeFields has already checked for six or seven fields. The movement is added only once both
// times and any percentage have parsed, so a refused line leaves nothing behind.
bool takeMovement(const Fields& f, PassRecord& r) {
  Movement m{.camera = f[1], .chunk = f[2], .successor = f[3], .at = {}, .before = {}};
  const std::optional<Instant> at = parseInstant(f[4]), before = parseInstant(f[5]);
  if (!at || !before) return false;
  m.at = *at;
  m.before = *before;
  if (f.size() > 6) {
    int64_t percent = 0;
    if (!number(f[6], percent)) return false;
    m.percent = percent;
  }
  r.movements.push_back(std::move(m));
  return true;
}

// The chunk is taken as it stands; a start that does not parse refuses the line before anything is
// added.
bool takeWindow(const Fields& f, PassRecord& r) {
  const std::optional<Instant> start = parseInstant(f[2]);
  if (!start) return false;
  WindowMove w{.chunk = f[1], .start = *start};
  r.windowMoves.push_back(std::move(w));
  return true;
}

// A kind not in the table refuses the whole line. Five fields are enough, and the fault is then
// none. A later "failed" line replaces an earlier one.
bool takeFailure(const Fields& f, PassRecord& r) {
  for (const auto& k : kKinds) {
    if (k.name == f[1]) {
      r.failure = PassFailure{.kind = k.kind,
                              .step = f[2],
                              .file = f[3],
                              .text = f[4],
                              .fault = f.size() > 5 ? imageFaultNamed(f[5]) : ImageFault::none};
      return true;
    }
  }
  return false;
}

// A chunk settled: one less waiting in its camera folder.
void settledFrom(PassRecord& r, const std::string& chunk) {
  // A folder that was not listed, or whose count is already 0, is left alone, so the count is not
  // taken below zero. After "listed /r/cam 42", moving /r/cam/1.jpg leaves 41.
  auto it = r.waiting.find(dirName(chunk));
  if (it != r.waiting.end() && it->second > 0) --it->second;
}

// Takes in the fields of one line; false when they are not of the record's form.
bool takeFields(const Fields& f, PassRecord& r) {
  const std::string& what = f[0];
  long long n = 0;
  // A count that does not parse makes this condition false; no later one matches "listed", so the
  // line is refused at the end.
  if (what == "listed" && f.size() == 3 && number(f[2], n)) {
    r.listed.emplace_back(f[1], n);
    // `listed` keeps every listing, while `waiting` starts afresh from the latest one for the
    // folder.
    r.waiting[f[1]] = n;
    return true;
  }
  if (what == "busy" && f.size() == 2) {
    r.busy.push_back(f[1]);
    return true;
  }
  if (what == "moved" && f.size() == 3) {
    r.moved.emplace_back(f[1], f[2]);
    // The folder to count down is that of the source path, f[1], not of the destination.
    settledFrom(r, f[1]);
    return true;
  }
  if (what == "deleted" && f.size() == 2) {
    r.deleted.push_back(f[1]);
    settledFrom(r, f[1]);
    return true;
  }
  if (what == "movement" && (f.size() == 6 || f.size() == 7)) return takeMovement(f, r);
  if (what == "window" && f.size() == 3) return takeWindow(f, r);
  if (what == "unmoved" && f.size() == 3) {
    r.unmoved = UnmovedChunk{.chunk = f[1], .bytes = -1};
    return number(f[2], r.unmoved->bytes);
  }
  if (what == "failed" && (f.size() == 5 || f.size() == 6)) return takeFailure(f, r);
  if (what == "windows-skipped" && f.size() == 5) {
    r.skippedWindowsFile = f[1];
    r.skippedWhy = f[4];
    return number(f[2], r.skippedWindows) && number(f[3], r.skippedLine);
  }
  // How the pass ended is its exit status's to say; the line is of the record's form.
  return what == "end" && f.size() == 2 && (f[1] == "ok" || f[1] == "failed");
}

}  // namespace

// The line is split before its fields are unescaped; the other way round, an escaped tab in a path
// would become a separator. A field that cannot be unescaped refuses the line before `into` is
// touched.
bool readRecordLine(std::string_view line, PassRecord& into) {
  if (line == kRecordLine) return true;
  Fields f;
  for (std::string_view v : splitTabs(line)) {
    auto text = unescapeControls(v);
    if (!text) return false;
    f.push_back(std::move(*text));
  }
  return takeFields(f, into);
}

std::string_view kindName(FailureKind k) {
  for (const auto& e : kKinds) {
    if (e.kind == k) return e.name;
  }
  return "other";
}

// Base names are compared, so the words may give either file with or without its folder. Words
// that hold both names, or neither, give false, and the blame stays with the chunk.
bool namesSuccessor(const PassPosition& at) {
  const std::string_view said = shownOutput(at.test.compareOutput);
  return !said.empty() && said.find(baseName(at.successor)) != std::string_view::npos &&
         said.find(baseName(at.chunk)) == std::string_view::npos;
}

// The order of the branches decides. Cancellation comes first, so a test cut short is not laid to
// its chunk's content; memory and space come before the test for the same reason. The windows step
// comes before the errno checks, so an EACCES there stays `other` with the windows file blamed.
// What matches no branch is `other` with no file.
PassFailure failureOf(const Error& e, const PassPosition& at) {
  PassFailure f{.kind = FailureKind::other, .step = stepName(at), .file = "", .text = e.text};
  const std::string path(errorPath(e));
  if (isCancellation(e)) {
    f.kind = FailureKind::interrupt;
    // The chunk whose test it cut short: where a pass that runs too long stood.
    if (at.step == PassStep::test) f.file = at.chunk;
  } else if (isErrno(e, ENOMEM)) {
    f.kind = FailureKind::memory;
  } else if (isErrno(e, ENOSPC) || isErrno(e, EDQUOT)) {
    f.kind = FailureKind::space;
    f.file = path;
  } else if (isDamaged(e)) {
    f.kind = FailureKind::damaged;
    f.file = path;
  } else if (isA(e, ErrorKind::windowsUnread)) {
    f.kind = FailureKind::windows;
    f.file = at.windows;
  } else if (at.step == PassStep::windows) {
    // One that cannot be written: the box's trouble, not the file's.
    f.file = at.windows;
  } else if (isA(e, ErrorKind::leadsOut)) {
    f.kind = FailureKind::link;
    f.file = path;
  } else if (at.step == PassStep::test) {
    // `f` is handed over so that the step and text already set are kept.
    f = testFailure(e, at, std::move(f));
  } else if (isErrno(e, EACCES) || isErrno(e, EPERM)) {
    f.kind = FailureKind::permission;
    f.file = path;
  } else if (isErrno(e, ENOENT) || isErrno(e, ESTALE)) {
    f.kind = FailureKind::gone;
    f.file = path;
  }
  return f;
}

// Goes round writeLine because the line is a constant with nothing to escape. A failed write here
// silences the rest of the record too.
void recordStart(RecordSink& r) {
  if (r.fd < 0) return;
  if (!writeAll(r.fd, std::string(kRecordLine) + "\n")) r.fd = -1;
}

// The text made by to_string lives until the call ends, so the views in the list stay valid while
// writeLine reads them.
void recordListed(RecordSink& r, const std::string& camera, long long chunks) {
  writeLine(r, {"listed", camera, std::to_string(chunks)});
}

void recordBusy(RecordSink& r, const std::string& camera) {
  writeLine(r, {"busy", camera});
}

// Without a percentage the field is left out, not written empty: an empty seventh field would not
// parse as a number, and takeMovement would refuse the line.
void recordMovement(RecordSink& r, const std::string& camera, const std::string& chunk,
                    const std::string& successor, Instant at, Instant before,
                    std::optional<int64_t> percent) {
  if (!percent) {
    writeLine(r, {"movement", camera, chunk, successor, instantText(at), instantText(before)});
    return;
  }
  writeLine(r, {"movement", camera, chunk, successor, instantText(at), instantText(before),
                std::to_string(*percent)});
}

void recordWindow(RecordSink& r, const std::string& chunk, Instant start) {
  writeLine(r, {"window", chunk, instantText(start)});
}

// The source goes first, as the reader takes the folder to count down from that field.
void recordMoved(RecordSink& r, const std::string& chunk, const std::string& dest) {
  writeLine(r, {"moved", chunk, dest});
}

void recordDeleted(RecordSink& r, const std::string& chunk) {
  writeLine(r, {"deleted", chunk});
}

// With nothing skipped no line is written, and the reader's counts stay at 0.
void recordSkippedWindows(RecordSink& r, const std::string& file, const WindowsText& text) {
  if (text.skipped == 0) return;
  writeLine(r, {"windows-skipped", file, std::to_string(text.skipped),
                std::to_string(text.firstSkipped), text.whySkipped});
}

// Null means that the pass ended well, and only "end ok" is written. Otherwise the failure's line
// comes before "end failed", with the fault as a sixth field only when there is one.
void recordEnd(RecordSink& r, const PassFailure* failed) {
  if (failed != nullptr && failed->fault != ImageFault::none) {
    writeLine(r, {"failed", kindName(failed->kind), failed->step, failed->file, failed->text,
                  imageFaultName(failed->fault)});
  } else if (failed != nullptr) {
    writeLine(r, {"failed", kindName(failed->kind), failed->step, failed->file, failed->text});
  }
  writeLine(r, {"end", failed != nullptr ? "failed" : "ok"});
}

// The size is asked for now, after the failure; where the status cannot be read it is -1, which
// still gets a line.
std::optional<UnmovedChunk> unmovedOf(const PassPosition& at) {
  if (at.step != PassStep::move || at.chunk.empty()) return std::nullopt;
  struct stat st;
  const long long bytes = ::stat(at.chunk.c_str(), &st) == 0 ? st.st_size : -1;
  return UnmovedChunk{.chunk = at.chunk, .bytes = bytes};
}

void recordUnmoved(RecordSink& r, const UnmovedChunk& u) {
  writeLine(r, {"unmoved", u.chunk, std::to_string(u.bytes)});
}

// The return value is the offset just after the last newline: for "a\nb" it is 2, and the caller
// keeps "b" to offer again with what follows. Refused lines count as taken, or a reader would meet
// the same one for ever.
size_t readRecord(std::string_view text, PassRecord& into) {
  size_t taken = 0;
  for (;;) {
    const size_t nl = text.find('\n', taken);
    if (nl == std::string_view::npos) return taken;
    (void)readRecordLine(text.substr(taken, nl - taken), into);  // a line not ours is passed over
    taken = nl + 1;
  }
}

}  // namespace camsweep
