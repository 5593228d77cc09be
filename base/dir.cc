/*
 * Lists a folder's raw getdents64 records and checks single entries against open descriptors
 * rather than full paths. A DirReader carries its buffer, length and offset from call to call:
 * nextEntry hands out the records already held and asks the kernel for more only once they are
 * used up.
 */
#include "base/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace camsweep {

DirReader readDir(int fd, size_t capacity) {
  DirReader r;
  r.fd = fd;
  r.capacity = capacity;
  r.buf.reset(new char[capacity]);
  return r;
}

DirReader readDir(Fd fd, size_t capacity) {
  DirReader r = readDir(fd.get(), capacity);
  r.owned = std::move(fd);
  return r;
}

Fd openSubfolder(int dirFd, const std::string& name) {
  return Fd(
      ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

bool stillNamed(int parentFd, const std::string& name, int folderFd) {
  struct stat named, held;
  return ::fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(folderFd, &held) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

Result<bool> nextEntry(DirReader& r, DirEntry& entry) {
  for (;;) {
    while (r.offset < r.length) {
      // glibc's dirent64 has the kernel's layout for getdents64 records.
      const auto* e = reinterpret_cast<const struct dirent64*>(r.buf.get() + r.offset);
      // Records differ in length, so d_reclen leads to the next one. Stepping on before the skip
      // below keeps its continue from meeting the same record for ever.
      r.offset += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      entry = DirEntry{.name = name, .type = e->d_type};
      return true;
    }
    long n = ::syscall(SYS_getdents64, r.fd, r.buf.get(), r.capacity);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError(errno));
    }
    r.offset = 0;
    r.length = n;
    if (n == 0) return false;
  }
}

Result<bool> isFolderEntry(int dirFd, const DirEntry& e) {
  if (e.type != DT_UNKNOWN) return e.type == DT_DIR;
  struct stat st;
  // The name is copied because a string_view promises no terminating null, which fstatat needs.
  if (::fstatat(dirFd, std::string(e.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(sysError(errno));
  }
  return S_ISDIR(st.st_mode);
}

}  // namespace camsweep
