#include "motion/fault.h"

#include <span>

namespace camsweep {
namespace {

// ImageMagick 6.9's words (its JPEG, PNG and TIFF coders, and its own reading of a file), as
// Debian's build prints them: a file whose data ends early, and one that holds no image.
constexpr std::string_view kCutOff[] = {
    "Premature end of",               // JPEG: the file ends inside the image's data
    "premature end of data segment",  // JPEG: a segment cut short
    "unexpected end-of-file",         // its reading of a file cut short
    "Read error on strip",            // TIFF: a strip cut short
};
constexpr std::string_view kNotImage[] = {
    "insufficient image data",  // JPEG, PNG: no image data at all (an empty file among them)
    "improper image header",    // a header not of the format its name says
    "no decode delegate",       // a format ImageMagick cannot read
    "Not a JPEG file",          // the JPEG coder on another format
    "negative or zero image size",
};

bool holdsAny(std::string_view text, std::span<const std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

ImageFault imageFaultIn(std::string_view toolOutput) {
  if (holdsAny(toolOutput, kCutOff)) return ImageFault::cutOff;
  if (holdsAny(toolOutput, kNotImage)) return ImageFault::notImage;
  return ImageFault::none;
}

std::string_view imageFaultName(ImageFault f) {
  switch (f) {
    case ImageFault::cutOff:
      return "cut-off";
    case ImageFault::notImage:
      return "not-image";
    case ImageFault::none:
      break;
  }
  return "";
}

ImageFault imageFaultNamed(std::string_view name) {
  if (name == "cut-off") return ImageFault::cutOff;
  if (name == "not-image") return ImageFault::notImage;
  return ImageFault::none;
}

}  // namespace camsweep
