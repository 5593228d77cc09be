// The comparison engine: each chunk decoded once in this process with ImageMagick's own library
// (MagickCore, the library identify and compare are built on), and each pair's count of
// changed pixels made as `compare -metric AE -fuzz 15% A B null:` makes it, without the
// difference image compare builds and throws away.
//
// The rules it keeps, from MagickCore 6.9.11 (magick/compare.c, wand/compare.c):
// - compare reads each file whole (ReadImages, no ping) and compares the first image of the
//   list with the second: a chunk of more than one frame is never taken here.
// - The count is GetImageChannelDistortion with AbsoluteErrorMetric over DefaultChannels (all
//   but opacity) — the very function compare calls before it builds its difference image —
//   with each image's fuzz set from "15%" as compare's settings set it (SyncImageSettings:
//   15 % of QuantumRange+1, 9830.4 in Q16). A pixel counts when any of red, green, blue, and
//   black for CMYK, differs by at least the fuzz after each side is weighted by its alpha, the
//   weighting used only when the first image has alpha; the larger width and height are walked,
//   pixels beyond an image's edge read as its virtual pixels.
// - Images of different channel counts (CMYK against anything else) make compare fail
//   ("image morphology differs"): such a pair is left to the tools.
// - compare prints the count as "%.*g" with the library's precision (GetMagickPrecision, 6
//   unless MAGICK_PRECISION says otherwise) through the C locale: countText is that text, for
//   the verdict code that reads compare's output (parseCount, verdictFrom).
// - identify pings and prints the first frame's columns x rows (and "WxH=>" before them when
//   the file's own size differs, which the pass cannot read): `pixels` is columns*rows of the
//   one frame decoded, and a chunk whose stored size differs is left to the tools.
//
// What the engine cannot match exactly it never guesses: the outcome says why the pair must go
// through identify and compare (ToolsReason), so that every failure keeps the tools' own text.
// That is every exception or warning of the decoder or of the count, a format other than JPEG
// and PNG (found by the file's first bytes, as ImageMagick finds it), a name that ImageMagick's
// command line would read as more than a file name (a scene, a glob, a format prefix, a
// file list) or whose extension could choose another decoder, more than one frame, a chunk
// larger than kMaxChunkBytes, and anything the limits refuse.
//
// The engine is started once per process (startEngine); it is meant for worker processes of
// their own, never the process that moves and deletes chunks: a fatal error of the library
// (memory exhausted in its own bookkeeping) ends the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fingerprint.h"

namespace camsweep::engine {

// Why a chunk or a pair goes to identify and compare instead of the engine.
enum class ToolsReason {
  none,        // the engine's result stands
  notRegular,  // not a regular file
  tooLarge,    // more than kMaxChunkBytes
  readFailed,  // the bytes could not be read (the tools then fail as they do)
  changed,     // the file's size or times moved while it was read
  name,        // a name ImageMagick's command line would read as more than a file name
  format,      // neither JPEG nor PNG by its first bytes (empty files among them)
  decode,      // the decoder raised an exception or a warning, or gave no image
  frames,      // more than one frame
  storedSize,  // the file's stored size differs from the image's (identify prints "WxH=>")
  morphology,  // the two images' channel counts differ (compare fails)
  count,       // the count raised an exception or a warning
};

// The text of a reason, for logs and tests.
std::string_view reasonName(ToolsReason r);

// The largest chunk the engine reads: a 1080p still is well below a megabyte. The fingerprint's
// bound, so that every chunk decoded has the hash of its bytes.
inline constexpr int64_t kMaxChunkBytes = kFingerprintBound;

// The library's limits in this process. ImageMagick's own policy file (policy.xml) may set
// lower ones, which stay.
struct EngineLimits {
  int64_t memoryBytes = int64_t{256} << 20;  // pixel caches in memory
  int64_t mapBytes = int64_t{512} << 20;     // pixel caches mapped
  int64_t areaPixels = int64_t{128} << 20;   // pixels of one image held in memory
  int64_t widthPixels = 16384;               // one image's width and height
  int64_t heightPixels = 16384;
  int threads = 1;  // OpenMP threads of the library: one core per worker
  // The library's time limit, in seconds, or 0 for none. ImageMagick 6 counts it from the
  // process's first pixel access, not per image, and ends the process when it is reached
  // (a fatal error): a bound on a worker's life, never on one pair's.
  int64_t lifetimeSeconds = 0;
};

// Starts the library once in this process, sets `limits`, keeps its pixel caches off the disk,
// and installs a policy that lets only the JPEG and PNG decoders read, no delegate or filter
// run, and no path be opened by the library itself (it is handed bytes). A library that takes
// no policy beside its policy.xml (older builds) is used where that policy lets JPEG and PNG be
// read: the engine's own checks keep it to those two decoders and to bytes.
// Later calls change nothing and return what the first returned.
Status startEngine(const EngineLimits& limits = {});

struct DecodedImage;
struct DecodedDeleter {
  void operator()(DecodedImage* d) const;
};

// A chunk decoded, or why the tools must judge it.
struct Decoded {
  ToolsReason reason = ToolsReason::none;
  // The library's words when it refused (its reason and description), else "".
  std::string detail;
  // identify's size: columns*rows of the one frame; 0 unless usable.
  int64_t pixels = 0;
  // The decoded image, kept for the next pair; null unless usable.
  std::unique_ptr<DecodedImage, DecodedDeleter> image;
  // The file whose bytes were decoded: its identity, size and times as they were before and
  // after the read, and the hash of the bytes read (base/fingerprint.h), for the check that a
  // chunk is still the one decoded when its verdict is used (sameFingerprint against
  // fingerprintAt). Set whenever the bytes were read whole.
  Fingerprint file;

  [[nodiscard]] bool usable() const { return reason == ToolsReason::none; }
};

// Decodes the chunk open as `fd` (read with pread from offset 0 up to its end, whatever the
// descriptor's offset; the descriptor is left open and its offset untouched), named `name` in
// its folder (its base name, as the pass lists it: ImageMagick would read the name handed to
// the tools, so the name decides too). Errors only for the engine itself (not started).
Result<Decoded> decodeChunk(int fd, std::string_view name);

// The same for the chunk `name` of the folder open as `folderFd` (opened without following a
// link at the name, O_NOFOLLOW: a link goes to the tools, which follow it).
Result<Decoded> decodeChunkAt(int folderFd, const std::string& name);

// What compare would print for the pair, or why the tools must judge it.
struct PairCount {
  ToolsReason reason = ToolsReason::none;
  std::string detail;
  // compare's count as it prints it ("%.6g": 1234567 is "1.23457e+06"); "" unless usable.
  std::string text;
  // The count itself; 0 unless usable.
  double changed = 0;

  [[nodiscard]] bool usable() const { return reason == ToolsReason::none; }
};

// The count of pixels of `a` that differ from its successor `b` with the pass's fuzz, as
// compare counts them. Both must be usable. `a` gains the "distortion" property compare sets;
// `b` is read only and stays fit for the next pair, as its `a`.
Result<PairCount> countChanged(const Decoded& a, const Decoded& b);

// compare's text for a count: "%.*g" at the library's precision, through the C locale.
std::string countText(double changed);

// The names the engine takes: only characters no ImageMagick command line reads as more than a
// name (letters, digits, '.', '_', '-', '+', ',', '='), not beginning with '-' or '.', and with
// no extension or one of jpg, jpeg, jpe, png (any case), which let the file's first bytes
// choose the decoder.
bool engineTakesName(std::string_view name);

}  // namespace camsweep::engine
