// Files that hold traffic or secrets (the traffic capture, key logs, a
// tool's throwaway key): opened so that nobody but the process's user can
// read them and nobody can redirect them.
//
// OpenForAppend opens with O_WRONLY|O_APPEND|O_CREAT|O_NOFOLLOW|O_CLOEXEC
// and mode 0600: a symbolic link at the name is not followed. A file that
// already exists is appended to only when fstat shows a regular file with
// one name, owned by the process's effective user, with no group or other
// access; anything else is refused with a message that names the cause.
// MakePrivateDirectory makes a 0700 directory, or accepts an existing one
// only when it is a real directory of that user with no group or other
// access.
//
//   std::string why;
//   int fd = Bsl_PrivateFile::OpenForAppend("/dir/trace.cap", why);
//   if (fd < 0) log(why.c_str());
#ifndef BSL_PRIVATEFILE_H
#define BSL_PRIVATEFILE_H

#include <string>

namespace Bsl_PrivateFile {

// A descriptor open for appending, or -1 with the cause in `error`.
int OpenForAppend(const std::string& path, std::string& error);
// OpenForAppend, except that an existing regular file of this user with one
// name that others may reach (a log made before logs were private) loses
// their access (fchmod to 0600) and is taken; `narrowed` then says so, and
// is empty otherwise.
int OpenForAppendNarrowing(const std::string& path, std::string& error, std::string& narrowed);
// The same as OpenForAppend, and the file is emptied first (a file rewritten whole).
int OpenForRewrite(const std::string& path, std::string& error);
// 0 when `path` is (now) a private directory of this user, else -1 with
// the cause in `error`. The parent must exist.
int MakePrivateDirectory(const std::string& path, std::string& error);
// `base` + "/" + `prefix` + "-" + the effective user id: the per-user
// private directory under a shared one such as /tmp.
std::string UserDirectory(const std::string& base, const char* prefix);

}  // namespace Bsl_PrivateFile

#endif
