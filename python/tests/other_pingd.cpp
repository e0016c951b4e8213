// Ping services of other kinds for the Python tests, which conn-pingd
// cannot play: "old" answers with the two versions only (a server of an
// older generation, whose identity fields are absent), "silent" reads the
// request and never answers. Prints "listening on PORT" and serves on
// 127.0.0.1 until SIGTERM or SIGINT.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "Conn/Conn_Form.h"
#include "Conn/Conn_Service.h"
#include "support/OlderPingService.h"

namespace {

using conn_test::versions_only;

// Reads requests and answers none, until the client goes.
void silent(Conn_RealSession& s, const Conn_ServiceConnection&) {
  for (;;) {
    int st = -1;
    Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
    if (st != 0 || req.GetReader()->ReadFormToEnd() != 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "old") != 0 && std::strcmp(argv[1], "silent") != 0)) {
    std::fprintf(stderr, "usage: %s old|silent\n", argv[0]);
    return 64;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);   // before the service's threads start, so they inherit it
  Conn_Service service;
  service.RegisterHandler("PING_SERVICE", std::strcmp(argv[1], "old") == 0 ? versions_only : silent);
  if (service.Listen("127.0.0.1", 0) != 0 || service.Start() != 0) {
    std::fprintf(stderr, "cannot start the service\n");
    return 4;
  }
  std::printf("listening on %d\n", service.GetPort());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  service.Stop();
  return 0;
}
