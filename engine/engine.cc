// The comparison engine's decode and count (engine.h says what it matches and why).
#include "engine/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "engine/magick.h"

namespace camsweep::engine {

struct DecodedImage {
  Image* image = nullptr;
};

void DecodedDeleter::operator()(DecodedImage* d) const {
  if (d == nullptr) return;
  if (d->image != nullptr) (void)DestroyImageList(d->image);  // returns null, nothing to check
  delete d;  // NOLINT(cppcoreguidelines-owning-memory): the deleter of the owning pointer
}

std::string_view reasonName(ToolsReason r) {
  switch (r) {
    case ToolsReason::none:
      return "none";
    case ToolsReason::notRegular:
      return "not a regular file";
    case ToolsReason::tooLarge:
      return "too large";
    case ToolsReason::readFailed:
      return "read failed";
    case ToolsReason::changed:
      return "changed while read";
    case ToolsReason::name:
      return "name";
    case ToolsReason::format:
      return "format";
    case ToolsReason::decode:
      return "decode";
    case ToolsReason::frames:
      return "frames";
    case ToolsReason::storedSize:
      return "stored size";
    case ToolsReason::morphology:
      return "morphology";
    case ToolsReason::count:
      return "count";
  }
  return "unknown";
}

namespace {

Decoded refused(ToolsReason r, std::string detail = {}) {
  Decoded d;
  d.reason = r;
  d.detail = std::move(detail);
  return d;
}

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '+' || c == ',' || c == '=';
}

bool equalsFolded(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The decoders the engine lets run, by the file's first bytes, as ImageMagick's magic table
// names them ("\377\330\377" JPEG, "\211PNG\r\n\032\n" PNG).
bool stillFormat(std::string_view bytes) {
  return bytes.starts_with("\xff\xd8\xff") || bytes.starts_with("\x89PNG\r\n\x1a\n");
}

bool sameStatus(const struct stat& x, const struct stat& y) {
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino && x.st_size == y.st_size &&
         x.st_mtim.tv_sec == y.st_mtim.tv_sec && x.st_mtim.tv_nsec == y.st_mtim.tv_nsec &&
         x.st_ctim.tv_sec == y.st_ctim.tv_sec && x.st_ctim.tv_nsec == y.st_ctim.tv_nsec;
}

// Reads the whole file open as `fd` from offset 0 with pread, up to kMaxChunkBytes, into
// `bytes`, and its fingerprint into `file`: the status before and after the read must agree.
ToolsReason readAll(int fd, std::string& bytes, Fingerprint& file, std::string& detail) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    detail = reasonText(errno);
    return ToolsReason::readFailed;
  }
  if (!S_ISREG(st.st_mode)) return ToolsReason::notRegular;
  if (st.st_size > kMaxChunkBytes) return ToolsReason::tooLarge;
  // Read to the end, whatever the status said: one byte more than the bound tells of a file
  // that grew past it.
  bytes.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (bytes.size() > static_cast<size_t>(kMaxChunkBytes)) return ToolsReason::tooLarge;
      bytes.resize(std::min(bytes.size() * 2, static_cast<size_t>(kMaxChunkBytes) + 1));
    }
    const ssize_t n =
        ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      detail = reasonText(errno);
      return ToolsReason::readFailed;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  bytes.resize(have);
  struct stat after {};
  if (::fstat(fd, &after) != 0) {
    detail = reasonText(errno);
    return ToolsReason::readFailed;
  }
  if (!sameStatus(st, after) || have != static_cast<size_t>(st.st_size)) {
    return ToolsReason::changed;
  }
  file = Fingerprint{.dev = st.st_dev,
                     .ino = st.st_ino,
                     .size = st.st_size,
                     .mtime = st.st_mtim,
                     .ctime = st.st_ctim,
                     .hashed = true,
                     .hash = contentHash(bytes)};
  return ToolsReason::none;
}

std::string exceptionText(const ExceptionInfo* e) {
  std::string s;
  if (e->reason != nullptr) s = e->reason;
  if (e->description != nullptr) {
    s += " (";
    s += e->description;
    s += ")";
  }
  return s;
}

// An ImageInfo with compare's settings for this run: "-metric AE -fuzz 15%", which its
// command line applies to the ImageInfo that reads both images (MogrifyImageInfo) and then to
// the images read (FinalizeImageSettings, SyncImagesSettings).
struct Info {
  ImageInfo* info = AcquireImageInfo();
  Info() {
    (void)SetImageOption(info, "metric", "AE");  // fails only without memory: read then fails
    // compare's MogrifyImageInfo sets both; the images' own fuzz, which the count reads, comes
    // from the option through SyncImageSettings (StringToDoubleInterval("15%", QuantumRange+1):
    // 15 * ((QuantumRange+1) / 100)), as compare's FinalizeImageSettings sets it.
    info->fuzz = 15.0 * ((static_cast<double>(QuantumRange) + 1.0) / 100.0);
    (void)SetImageOption(info, "fuzz", "15%");
  }
  Info(const Info&) = delete;
  Info& operator=(const Info&) = delete;
  ~Info() { (void)DestroyImageInfo(info); }  // returns null
};

struct Exception {
  ExceptionInfo* e = AcquireExceptionInfo();
  Exception() = default;
  Exception(const Exception&) = delete;
  Exception& operator=(const Exception&) = delete;
  ~Exception() { (void)DestroyExceptionInfo(e); }  // returns null
};

size_t channelCount(const Image* image) {
  // compare's GetNumberChannels over DefaultChannels: red, green, blue, and black for CMYK;
  // opacity is not among them.
  return image->colorspace == CMYKColorspace ? 4 : 3;
}

// Decodes the bytes of the chunk `name` (engineTakesName's).
Decoded decodeBytes(const std::string& bytes, std::string_view name) {
  if (!stillFormat(bytes)) return refused(ToolsReason::format);

  // The name as the tools get it ("./NAME"): the library chooses the decoder from it and the
  // bytes as it does for compare; the policy lets only JPEG and PNG read.
  Info info;
  Exception ex;
  const std::string handed = "./" + std::string(name);
  (void)CopyMagickString(info.info->filename, handed.c_str(), MaxTextExtent);  // fits: a name
  Image* image = BlobToImage(info.info, bytes.data(), bytes.size(), ex.e);
  Decoded d;
  d.image.reset(new DecodedImage{image});  // NOLINT(cppcoreguidelines-owning-memory)
  if (image == nullptr || ex.e->severity != UndefinedException) {
    d.image.reset();
    return refused(ToolsReason::decode, exceptionText(ex.e));
  }
  if (GetImageListLength(image) != 1) return refused(ToolsReason::frames);
  if (image->exception.severity != UndefinedException) {
    return refused(ToolsReason::decode, exceptionText(&image->exception));
  }
  if (std::strcmp(image->magick, "JPEG") != 0 && std::strcmp(image->magick, "PNG") != 0) {
    return refused(ToolsReason::format, image->magick);
  }
  if ((image->magick_columns != 0 || image->magick_rows != 0) &&
      (image->magick_columns != image->columns || image->magick_rows != image->rows)) {
    return refused(ToolsReason::storedSize);
  }
  // The pass reads identify's width and height as 16-bit numbers: a wider image fails there.
  if (image->columns > 32767 || image->rows > 32767) return refused(ToolsReason::tooLarge);
  (void)SyncImageSettings(info.info, image);  // the settings are compare's two, which hold
  if (image->exception.severity != UndefinedException) {
    return refused(ToolsReason::decode, exceptionText(&image->exception));
  }
  d.pixels = static_cast<int64_t>(image->columns) * static_cast<int64_t>(image->rows);
  return d;
}

}  // namespace

bool engineTakesName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '.') return false;
  for (const char c : name) {
    if (!nameChar(c)) return false;
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return true;
  const std::string_view ext = name.substr(dot + 1);
  return equalsFolded(ext, "jpg") || equalsFolded(ext, "jpeg") || equalsFolded(ext, "jpe") ||
         equalsFolded(ext, "png");
}

Result<Decoded> decodeChunk(int fd, std::string_view name) {
  auto started = engineStarted();
  if (!started) return fail(started.error());
  if (!engineTakesName(name)) return refused(ToolsReason::name);
  std::string bytes;
  std::string detail;
  Fingerprint file;
  if (auto r = readAll(fd, bytes, file, detail); r != ToolsReason::none) {
    return refused(r, std::move(detail));
  }
  Decoded d = decodeBytes(bytes, name);
  d.file = file;
  return d;
}

Result<Decoded> decodeChunkAt(int folderFd, const std::string& name) {
  auto started = engineStarted();
  if (!started) return fail(started.error());
  if (!engineTakesName(name)) return refused(ToolsReason::name);
  const Fd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return refused(ToolsReason::readFailed, reasonText(errno));
  return decodeChunk(fd.get(), name);
}

std::string countText(double changed) {
  std::array<char, MaxTextExtent> buf{};
  (void)FormatLocaleString(buf.data(), buf.size(), "%.*g", GetMagickPrecision(), changed);
  return buf.data();
}

Result<PairCount> countChanged(const Decoded& a, const Decoded& b) {
  auto started = engineStarted();
  if (!started) return fail(started.error());
  if (!a.usable() || !b.usable() || !a.image || !b.image) {
    return fail(newError("count: a chunk the engine did not decode"));
  }
  Image* first = a.image->image;
  const Image* second = b.image->image;
  PairCount out;
  if (channelCount(first) != channelCount(second)) {
    out.reason = ToolsReason::morphology;
    return out;
  }
  Exception ex;
  double changed = 0;
  const MagickBooleanType ok = GetImageChannelDistortion(first, second, DefaultChannels,
                                                         AbsoluteErrorMetric, &changed, ex.e);
  if (ok == MagickFalse || ex.e->severity != UndefinedException ||
      first->exception.severity != UndefinedException) {
    out.reason = ToolsReason::count;
    out.detail = exceptionText(ex.e);
    return out;
  }
  out.changed = changed;
  out.text = countText(changed);
  return out;
}

}  // namespace camsweep::engine
