// Helpers shared by the tests of the command-line tools: a scratch
// directory, running a program, finding the built tools, and a connected
// pair of sessions over loopback sockets.
#ifndef CONN_TOOL_TEST_SUPPORT_H
#define CONN_TOOL_TEST_SUPPORT_H

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>

#include "Conn/Conn_AcceptedSession.h"
#include "Conn/Conn_Pipe.h"
#include "support/SocketPair.h"

namespace conn_tool_test {

// A directory of its own for one test, removed with everything in it.
class ScratchDir {
public:
  ScratchDir() {
    char tmpl[] = "/tmp/conn-tool-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~ScratchDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A program's exit code and what it printed.
struct ToolRun {
  int code = -1;
  std::string out, err;
};

// Runs `command` through the shell with stdout and stderr captured in
// files of `dir`; a program that cannot be started gives code 127.
inline ToolRun run(const std::string& command, const ScratchDir& dir) {
  ToolRun r;
  std::string out = dir.file("run.out"), err = dir.file("run.err");
  int status = std::system((command + " >'" + out + "' 2>'" + err + "' </dev/null").c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// A built tool: $`envName` when set, else `name` in the tools directory of
// the build tree this test binary belongs to (<build>/tests/conn_tests).
inline std::string built_tool(const char* envName, const char* name) {
  if (const char* e = std::getenv(envName)) return e;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string();
  std::string dir(self, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));   // <build>/tests
  dir = dir.substr(0, dir.rfind('/'));   // <build>
  return dir + "/tools/" + name;
}

inline bool on_path(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

using conn_test::SessionPair;

}  // namespace conn_tool_test

#endif
