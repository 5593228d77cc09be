// What ImageMagick's words say of a file it could not read whole: cut off (its data ends before
// the image does), or not an image at all. The one place where the tools' words about a file
// are read; the rest of the system takes the typed value.
#pragma once

#include <string_view>

namespace camsweep {

enum class ImageFault {
  none,      // the words say neither
  cutOff,    // the image's data ends early: an upload cut off
  notImage,  // no image the tools can read: an empty file, a header not of its format
};

// The fault that a tool's output (identify's or compare's, as it ran on the file) tells of.
ImageFault imageFaultIn(std::string_view toolOutput);

// "cut-off", "not-image", "" for none; and back (none for any other text).
std::string_view imageFaultName(ImageFault f);
ImageFault imageFaultNamed(std::string_view name);

}  // namespace camsweep
