// A relay on loopback between a client and a service that records what
// each side sent, one connection at a time: real traffic for seeds and
// for tests that replay (and mutate) it.
#ifndef CONN_RECORDING_RELAY_H
#define CONN_RECORDING_RELAY_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace conn_test {

class RecordingRelay {
public:
  explicit RecordingRelay(int upstreamPort) : upstream(upstreamPort) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 8) != 0) std::abort();
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] { run(); });
  }
  ~RecordingRelay() {
    stop = true;
    thread.join();
    ::close(listener);
  }
  // Waits (at most `ms`) until `n` connections ended; true when they did.
  bool WaitFor(size_t n, int ms) {
    for (int waited = 0;; waited += 10) {
      {
        std::lock_guard<std::mutex> g(m);
        if (transcripts.size() >= n) return true;
      }
      if (waited >= ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int port = 0;
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> transcripts;   // client's bytes, service's bytes
  // Every chunk passed on, in the order the relay passed them: 'I' from
  // the client, 'O' from the service (all connections, one after another).
  std::vector<std::pair<char, std::string>> segments;

private:
  void record(char direction, const char* data, size_t n) {
    std::lock_guard<std::mutex> g(m);
    segments.emplace_back(direction, std::string(data, n));
  }
  void run() {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      int service = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(upstream));
      if (::connect(service, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
      std::string up, down;
      bool clientOpen = true, serviceOpen = true;
      while (clientOpen || serviceOpen) {
        pollfd f[2] = {{client, static_cast<short>(clientOpen ? POLLIN : 0), 0},
                       {service, static_cast<short>(serviceOpen ? POLLIN : 0), 0}};
        if (::poll(f, 2, 5000) <= 0) break;
        char buf[65536];
        if (clientOpen && (f[0].revents & (POLLIN | POLLHUP | POLLERR))) {
          ssize_t n = ::recv(client, buf, sizeof buf, 0);
          if (n > 0) {
            up.append(buf, static_cast<size_t>(n));
            record('I', buf, static_cast<size_t>(n));
            ::send(service, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          } else {
            clientOpen = false;
            ::shutdown(service, SHUT_WR);
          }
        }
        if (serviceOpen && (f[1].revents & (POLLIN | POLLHUP | POLLERR))) {
          ssize_t n = ::recv(service, buf, sizeof buf, 0);
          if (n > 0) {
            down.append(buf, static_cast<size_t>(n));
            record('O', buf, static_cast<size_t>(n));
            ::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          } else {
            serviceOpen = false;
            ::shutdown(client, SHUT_WR);
          }
        }
      }
      ::close(client);
      ::close(service);
      std::lock_guard<std::mutex> g(m);
      transcripts.emplace_back(std::move(up), std::move(down));
    }
  }
  int upstream;
  int listener = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
};

}  // namespace conn_test

#endif
