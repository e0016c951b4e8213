/*
 * Opens files for writing and makes directories that must belong to the effective user and be
 * closed to everyone else. The openers get a descriptor first and pass it to check, which examines
 * that descriptor and not the path, so a rename in between cannot swap what was examined. A
 * refusal or system error comes back as text in `error` together with -1. A descriptor returned on
 * success is the caller's to close.
 */
#include "Bsl/Bsl_PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Bsl_PrivateFile {

namespace {

std::string os_error(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

// Checks an open file or directory against the rules; empty when it passes.
// With `narrowed`, a regular file of this user with one name that others
// may reach loses their access instead of being refused, and `narrowed`
// says so.
std::string check(int fd, const std::string& path, bool directory, std::string* narrowed = nullptr) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error("cannot examine", path, errno);
  char text[160];
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return path + (directory ? " is not a directory" : " is not a regular file") + ": refused";
  if (st.st_uid != ::geteuid()) {
    std::snprintf(text, sizeof text, " belongs to user %u, not to this process's user %u: refused",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
    return path + text;
  }
  // A second name could sit in a directory that others reach. Directories are exempt, as
  // subdirectories can raise their link count.
  if (!directory && st.st_nlink != 1) return path + " has other names (hard links): refused";
  // Any group or other bit counts: 0640 & 077 leaves 040 and fails, while 0600 and 0400 pass.
  if (st.st_mode & 077) {
    const unsigned mode = static_cast<unsigned>(st.st_mode & 0777);
    if (narrowed && !directory) {
      if (::fchmod(fd, (st.st_mode & 0700) | 0600) != 0) return os_error("cannot make private", path, errno);
      std::snprintf(text, sizeof text, " could be reached by other users (mode %03o): it is 0600 now", mode);
      *narrowed = path + text;
      return std::string();
    }
    std::snprintf(text, sizeof text, " can be reached by other users (mode %03o, %s): refused", mode,
                  directory ? "0700 is needed" : "0600 is needed");
    return path + text;
  }
  return std::string();
}

int open_private(const std::string& path, int extra, std::string& error, std::string* narrowed = nullptr) {
  // Without blocking: a pipe at the path would otherwise hold the open (and
  // whatever lock the caller holds) until some reader comes.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extra, 0600);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    int err = errno;
    error = err == ELOOP   ? path + " is a symbolic link, which is not followed: refused"
            : err == ENXIO ? path + " is not a regular file (a pipe or device without a reader): refused"
                           : os_error("cannot open", path, err);
    return -1;
  }
  // A pipe that already has a reader opens without error, so it is refused only here.
  error = check(fd, path, false, narrowed);
  if (error.empty()) {
    // Non-blocking mode was wanted for the open alone; the flags are read back so that O_APPEND
    // survives the change.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = os_error("cannot set up", path, errno);
  }
  if (!error.empty()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int OpenForAppend(const std::string& path, std::string& error) { return open_private(path, 0, error); }

int OpenForAppendNarrowing(const std::string& path, std::string& error, std::string& narrowed) {
  // Cleared first, so text found here afterwards means this call changed the mode.
  narrowed.clear();
  return open_private(path, 0, error, &narrowed);
}

int OpenForRewrite(const std::string& path, std::string& error) {
  int fd = open_private(path, 0, error);
  // Emptied only after the check, not with O_TRUNC at the open, so a refused file keeps its
  // content.
  if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
    error = os_error("cannot empty", path, errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

int MakePrivateDirectory(const std::string& path, std::string& error) {
  // An existing directory is accepted here but must still pass check; one with mode 0755 is
  // refused, not narrowed.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = os_error("cannot make the directory", path, errno);
    return -1;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    error = err == ELOOP || err == ENOTDIR ? path + " is not a directory (or is a symbolic link): refused"
                                           : os_error("cannot open the directory", path, err);
    return -1;
  }
  error = check(fd, path, true);
  ::close(fd);
  return error.empty() ? 0 : -1;
}

// Builds the name only: base "/tmp", prefix "x" and user 1000 give "/tmp/x-1000".
std::string UserDirectory(const std::string& base, const char* prefix) {
  return base + "/" + prefix + "-" + std::to_string(static_cast<unsigned>(::geteuid()));
}

}  // namespace Bsl_PrivateFile
