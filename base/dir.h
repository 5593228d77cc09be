// Reading a folder's entries a buffer at a time, straight from getdents64: a reader can stop
// and go on later (a long walk done in slices), and holds one buffer however large the folder.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace camsweep {

// One entry: its name (valid until the next read) and the type the directory reports
// (DT_UNKNOWN where it reports none).
struct DirEntry {
  std::string_view name;
  unsigned char type = 0;
};

// Whether the entry `e` of the folder open as `dirFd` is a folder: its kind as the entry gives
// it, or, where the file system does not say (DT_UNKNOWN), as its status does (not following a
// link). Error: the status's (ENOENT where it vanished meanwhile).
Result<bool> isFolderEntry(int dirFd, const DirEntry& e);

struct DirReader {
  Fd owned;     // the folder's descriptor, when the reader holds it
  int fd = -1;  // the descriptor read
  size_t capacity = 0;
  std::unique_ptr<char[]> buf;
  long length = 0;  // bytes of records in buf
  long offset = 0;  // the next record
};

// Whether `r` reads a folder (a default reader reads none).
inline bool isOpen(const DirReader& r) {
  return r.fd >= 0;
}

// A reader of the folder open as `fd`, with a buffer of `capacity` bytes; it holds `fd` and
// closes it at its end.
DirReader readDir(Fd fd, size_t capacity = size_t{64} * 1024);
// The same for a descriptor the caller keeps open for as long as the reader is used.
DirReader readDir(int fd, size_t capacity = size_t{64} * 1024);

// Opens the folder `name` within the folder `dirFd` to be read, never through a link; an
// invalid descriptor (errno set) when it cannot.
Fd openSubfolder(int dirFd, const std::string& name);

// Whether the entry `name` of the folder open as `parentFd` is, itself and not through a link,
// the folder open as `folderFd` (by device and inode): false once it has been renamed away,
// replaced or swapped for another.
bool stillNamed(int parentFd, const std::string& name, int folderFd);

// Reads the next entry other than "." and ".." into `e`; false at the end. Error: the
// system's (no path: the caller knows what it lists).
Result<bool> nextEntry(DirReader& r, DirEntry& e);

}  // namespace camsweep
