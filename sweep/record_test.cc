/*
 * Tests the record from both ends. One test hands failureOf a table of errors with the place each
 * was met, and checks the kind, file, step, text and fault that come out. The other writes a
 * pass's events to a file and reads them back, then feeds the reader lines with fewer fields and
 * lines it must refuse. Where it can, the table gets its errors from the functions that parse a
 * tool's results, so a change in how those wrap an error shows up here.
 */
#include "sweep/record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <signal.h>

#include <cerrno>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/path.h"
#include "base/run.h"
#include "motion/movement.h"
#include "store/move.h"
#include "sweep/damaged.h"
#include "sweep/windows.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::TempDir;

// Which failures are of a file's content, which file is to blame, and which are the box's.
TEST(Record, WhatKindOfFailureEndedThePass) {
  TempDir t;
  // Both files are written for real because failureOf may try to open them before it blames their
  // content. The newline in the chunk's name checks that the blamed path comes back as it is, not
  // escaped.
  const std::string chunk = t / "cam/a\nb.jpg", successor = t / "cam/c.jpg";
  testsupport::writeFile(chunk, "x");
  testsupport::writeFile(successor, "y");
  // Every path is filled in whatever the step, so a case that expects "" as its file shows that
  // failureOf chose to blame none, not that it had none to give.
  auto at = [&](PassStep step, TestStep test = TestStep::identify, std::string said = "") {
    PassPosition p;
    p.step = step;
    p.camera = t / "cam";
    p.chunk = chunk;
    p.successor = successor;
    p.windows = "/var/lib/camsweep/windows";
    p.test.step = test;
    p.test.compareOutput = std::move(said);
    return p;
  };
  // Each failure as the code that meets it makes it.
  const Error missing = lookPath("camsweep-no-such-tool").error();
  // Passes a failed run through sizeFrom to get the error as the test step would return it. The
  // progress is thrown away, since each case gives its own position.
  auto identifyFailed = [&](const Error& run, const std::string& said) {
    TestProgress p;
    return sizeFrom(chunk, fail(run), said, 0, p).error();
  };
  // The same for compare, through verdictFrom.
  auto compareFailed = [&](const Error& run) {
    TestProgress p;
    return verdictFrom(fail(run), 100, p).error();
  };
  // Carries a killed tool's status and ECANCELED at once. The case expects an interrupt, so
  // cancellation must be looked for before the signal.
  Error interrupted = statusError(killedBy(SIGKILL));
  interrupted.sysErrno = ECANCELED;
  // Met in the test step with a readable chunk, yet expected as memory with no file: the errno
  // must be looked at before the movement test's own rules.
  Error memory = newError("out of memory");
  memory.sysErrno = ENOMEM;
  // Several cases come in pairs: an error made by its proper function, and one that merely has the
  // same words. The second must come out as `other`, or as content where a tool ran, since the
  // kind rests on what the error carries and not on its text.
  const struct {
    const char* name;
    Error error;
    PassPosition at;
    FailureKind kind;
    std::string file;
    std::string step;
  } cases[] = {
      {"identify could not read it",
       identifyFailed(statusError(exitedWith(1)), "identify: insufficient data\n"),
       at(PassStep::test), FailureKind::content, chunk, "identify"},
      {"no size", newError("failed to identify x: no size in the output \"x\""),
       at(PassStep::test, TestStep::size), FailureKind::content, chunk, "size"},
      {"a count naming the successor", newError("expected end of string, found 'c'"),
       at(PassStep::test, TestStep::count, "compare: damaged file `" + successor + "'"),
       FailureKind::content, successor, "count"},
      {"a count naming neither", newError("EOF"), at(PassStep::test, TestStep::count),
       FailureKind::content, chunk, "count"},
      {"compare missing", compareFailed(missing), at(PassStep::test, TestStep::count),
       FailureKind::tool, "", "count"},
      {"compare kept from starting by the interrupt", compareFailed(canceledError()),
       at(PassStep::test, TestStep::count), FailureKind::interrupt, chunk, "count"},
      {"identify missing", identifyFailed(missing, ""), at(PassStep::test), FailureKind::tool, "",
       "identify"},
      {"identify ended by a signal", identifyFailed(statusError(killedBy(SIGKILL)), ""),
       at(PassStep::test), FailureKind::other, chunk, "identify"},
      {"a missing tool's words, from a tool that ran",
       identifyFailed(statusError(exitedWith(1)),
                      "exec: \"identify\": executable file not found\n"),
       at(PassStep::test), FailureKind::content, chunk, "identify"},
      {"an interrupted compare", interrupted, at(PassStep::test, TestStep::count),
       FailureKind::interrupt, chunk, "count"},
      {"the lock's wait interrupted", errorf("lock %s: %w", t / "cam", canceledError()),
       at(PassStep::camera), FailureKind::interrupt, "", "camera"},
      {"no space", fileError("write", "/m/cam/.a.jpg.camsweep-x", ENOSPC), at(PassStep::move),
       FailureKind::space, "/m/cam/.a.jpg.camsweep-x", "move"},
      {"over quota", fileError("write", "/m/cam/a.jpg", EDQUOT), at(PassStep::move),
       FailureKind::space, "/m/cam/a.jpg", "move"},
      {"permissions", fileError("open", "/r/cam", EACCES), at(PassStep::camera),
       FailureKind::permission, "/r/cam", "camera"},
      {"a chunk gone", fileError("stat", chunk, ENOENT), at(PassStep::status), FailureKind::gone,
       chunk, "status"},
      {"memory", memory, at(PassStep::test), FailureKind::memory, "", "identify"},
      {"the windows file", windowsVersion("camsweep windows 9\n", "/w").error(),
       at(PassStep::windows), FailureKind::windows, "/var/lib/camsweep/windows", "windows"},
      {"the windows file's words, from a file that cannot be written",
       errorf("write windows /w: %w", newError("read windows /w: line 1: empty")),
       at(PassStep::windows), FailureKind::other, "/var/lib/camsweep/windows", "windows"},
      {"a pipe for a chunk", newError("read " + chunk + ": not a regular file"),
       at(PassStep::status), FailureKind::other, "", "status"},
      {"a link out of the tree", leadsOutError(successor), at(PassStep::status), FailureKind::link,
       successor, "status"},
      {"a link out of the tree's words",
       newError("read " + escapeControls(successor) +
                ": a link that leads out of the recording tree"),
       at(PassStep::status), FailureKind::other, "", "status"},
      {"an I/O error", fileError("read", chunk, EIO), at(PassStep::move), FailureKind::other, "",
       "move"},
      {"a damaged successor", damagedError(successor, "sparse: 0 bytes on disk for 1073741824"),
       at(PassStep::status), FailureKind::damaged, successor, "status"},
      {"the same words, not refused as damaged",
       newError("read " + successor + ": sparse: 0 bytes on disk for 1073741824"),
       at(PassStep::status), FailureKind::other, "", "status"},
  };
  // All the cases go through the same checks, and the trace names the one that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PassFailure f = failureOf(c.error, c.at);
    // Names are compared rather than enum values, so a mismatch prints as words such as "content"
    // and "tool".
    EXPECT_EQ(kindName(f.kind), kindName(c.kind));
    EXPECT_EQ(f.file, c.file);
    EXPECT_EQ(f.step, c.step);
    // The text must pass through unchanged whatever the kind.
    EXPECT_EQ(f.text, c.error.text);
    // No position in the table has a fault set, so one appearing here would have been made up.
    EXPECT_EQ(f.fault, ImageFault::none);
  }
  // What the tools' words said of the file goes with a failure of its content, and only there.
  PassPosition cut = at(PassStep::test, TestStep::count, "1550compare: Premature end of JPEG");
  // The same position is used twice: a count that did not parse keeps the fault, while a compare
  // that could not be started drops it, as testFailure copies it only for a failure of content.
  cut.test.fault = ImageFault::cutOff;
  EXPECT_EQ(failureOf(newError("expected end of string, found 'c'"), cut).fault,
            ImageFault::cutOff);
  EXPECT_EQ(failureOf(compareFailed(missing), cut).fault, ImageFault::none);
}

// What a pass writes, read back: every kind of line, with names that hold tabs and newlines.
TEST(Record, WrittenAndReadBack) {
  TempDir t;
  const std::string file = t / "record";
  {
    // The inner block ends the life of `fd` before the file is read back. The sink merely borrows
    // its number.
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(fd.valid());
    RecordSink r{.fd = fd.get()};
    recordStart(r);
    // The tab in the folder's name would split the line into four fields if it were not escaped,
    // and the reader wants three.
    recordListed(r, "/r/c\tam", 42);
    recordBusy(r, "/r/other");
    // The earlier time lies before the epoch, so the sign and the nanoseconds of -5 s and 1 ns
    // must both survive the trip. The 13 makes this the form with seven fields.
    recordMovement(r, "/r/c\tam", "/r/c\tam/1\n.jpg", "/r/c\tam/2.jpg",
                   Instant{.sec = 1766214945, .nsec = 120000000}, Instant{.sec = -5, .nsec = 1},
                   13);
    // The form with six fields, which has to come back without a percentage rather than with 0.
    recordMovement(r, "/r/c\tam", "/r/c\tam/2.jpg", "/r/c\tam/3.jpg",
                   Instant{.sec = 1766214950, .nsec = 0}, Instant{.sec = 1766214945, .nsec = 0},
                   std::nullopt);
    recordWindow(r, "/r/c\tam/4.jpg", Instant{.sec = 1766214950, .nsec = 5});
    recordMoved(r, "/r/c\tam/1\n.jpg", "/m/c\tam/1\n.jpg");
    recordDeleted(r, "/r/c\tam/3.jpg");
    WindowsText w;
    // Anything but 0 makes recordSkippedWindows write its line.
    w.skipped = 2;
    w.firstSkipped = 7;
    w.whySkipped = "not a camera folder's path";
    recordSkippedWindows(r, "/w", w);
    // 21474836480 bytes are 20 GiB, more than 32 bits hold, so a narrowing anywhere on the way
    // would show.
    recordUnmoved(r, UnmovedChunk{.chunk = "/r/c\tam/2.jpg", .bytes = 21474836480});
    // With a fault set, recordEnd writes the "failed" line with six fields. The newline in the
    // text must be escaped, or the line would break in two.
    const PassFailure failed{.kind = FailureKind::content,
                             .step = "count",
                             .file = "/r/c\tam/2.jpg",
                             .text = "expected end of string, found 'c'\nmore",
                             .fault = ImageFault::cutOff};
    recordEnd(r, &failed);
  }
  const std::string text = testsupport::readFile(file);
  PassRecord rec;
  // The 13 bytes added have no newline, so the count returned must stop at text.size() and leave
  // them for a later call.
  EXPECT_EQ(readRecord(text + "moved\t/r/half", rec), text.size()) << "a line not ended waits";
  // How many whole lines of `lines` are not of the record's form, each read on its own.
  auto refusedIn = [](const std::string& lines) {
    // readRecord does not tell which lines it passed over, so each is tried by itself here, on a
    // fresh record.
    size_t refused = 0;
    // `nl` is found in the condition and `at` then steps past it, so what follows the last newline
    // is not tried.
    for (size_t at = 0, nl = 0; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1) {
      PassRecord one;
      refused += readRecordLine(std::string_view(lines).substr(at, nl - at), one) ? 0 : 1;
    }
    return refused;
  };
  // Every line written must be accepted, the opening and "end" lines among them, though those two
  // leave nothing in the record.
  EXPECT_EQ(refusedIn(text), 0u);
  ASSERT_EQ(rec.listed.size(), 1u);
  // The tab is back in the name, and the count was parsed from its own field.
  EXPECT_EQ(rec.listed[0], (std::pair<std::string, long long>{"/r/c\tam", 42}));
  EXPECT_EQ(rec.busy, std::vector<std::string>{"/r/other"});
  ASSERT_EQ(rec.movements.size(), 2u);
  EXPECT_EQ(rec.movements[0].chunk, "/r/c\tam/1\n.jpg");
  // 120000000 ns must come back as such and not as 12, which losing the zeros would give.
  EXPECT_EQ(rec.movements[0].at, (Instant{.sec = 1766214945, .nsec = 120000000}));
  EXPECT_EQ(rec.movements[0].before, (Instant{.sec = -5, .nsec = 1}));
  EXPECT_EQ(rec.movements[0].percent, 13);
  EXPECT_EQ(rec.movements[1].percent, std::nullopt) << "a movement without its percentage";
  ASSERT_EQ(rec.windowMoves.size(), 1u);
  EXPECT_EQ(rec.windowMoves[0].chunk, "/r/c\tam/4.jpg");
  EXPECT_EQ(rec.windowMoves[0].start, (Instant{.sec = 1766214950, .nsec = 5}));
  EXPECT_EQ(
      rec.moved,
      (std::vector<std::pair<std::string, std::string>>{{"/r/c\tam/1\n.jpg", "/m/c\tam/1\n.jpg"}}));
  // The deleted chunk is kept apart from the moved one: each kind of line has its own list.
  EXPECT_EQ(rec.deleted, std::vector<std::string>{"/r/c\tam/3.jpg"});
  EXPECT_EQ(rec.skippedWindows, 2u);
  EXPECT_EQ(rec.skippedLine, 7u);
  ASSERT_TRUE(rec.unmoved.has_value());
  EXPECT_EQ(rec.unmoved->chunk, "/r/c\tam/2.jpg");
  EXPECT_EQ(rec.unmoved->bytes, 21474836480);
  ASSERT_TRUE(rec.failure.has_value());
  EXPECT_EQ(rec.failure->kind, FailureKind::content);
  EXPECT_EQ(rec.failure->file, "/r/c\tam/2.jpg");
  EXPECT_EQ(rec.failure->text, "expected end of string, found 'c'\nmore");
  EXPECT_EQ(rec.failure->fault, ImageFault::cutOff);
  // The lines of before their last fields were added read as ever.
  PassRecord old;
  // A movement with six fields and a failure with five: takeFields accepts both counts, and what
  // is left out reads as no percentage and no fault.
  const std::string before =
      "movement\t/r/c\t/r/c/1\t/r/c/2\t5.000000000\t0.000000000\n"
      "failed\tcontent\tidentify\t/r/c/1\tfailed to identify\n";
  EXPECT_EQ(readRecord(before, old), before.size());
  EXPECT_EQ(refusedIn(before), 0u);
  ASSERT_EQ(old.movements.size(), 1u);
  EXPECT_EQ(old.movements[0].percent, std::nullopt);
  ASSERT_TRUE(old.failure.has_value());
  EXPECT_EQ(old.failure->fault, ImageFault::none);
  PassRecord junk;
  // Seven lines, each refused for its own reason: a move without its destination, a kind not in
  // the table, an empty line, a percentage that is no number, and three window times that are a
  // word, short of digits, or led by a zero.
  const std::string bad =
      "moved\tonly one field\nfailed\tbogus\ts\tf\tt\n\nmovement\t/c\t/c/1\t/c/2\t5.0\t0.0\tmany\n"
      "window\t/c/1\tsoon\nwindow\t/c/1\t5.1\nwindow\t/c/1\t05.000000000\n";
  // The bytes of refused lines still count as taken, so a reader moves on past them.
  EXPECT_EQ(readRecord(bad, junk), bad.size());
  EXPECT_EQ(refusedIn(bad), 7u) << "each line not of the record's form";
  EXPECT_TRUE(junk.windowMoves.empty()) << "a time written otherwise than the pass writes it";
  // A refused line must leave no entry, not even with the fields it did have.
  EXPECT_TRUE(junk.moved.empty());
}

}  // namespace
}  // namespace camsweep
