#include "tests/support/tcp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

namespace brimwell::testsupport {
namespace {

// How long the relay's threads wait before they look at their flags again;
// shorter while the gate holds something, so that an admitted read goes on
// soon.
constexpr int kPollMs = 20;
constexpr int kHeldPollMs = 2;

// A socket bound to 127.0.0.1 on a port of the kernel's choice, or -1.
int bindLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot bind a loopback port: " << std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A connection accepted within kPollMs, or -1.
int acceptSoon(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, kPollMs) <= 0) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int connectTo(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Writes all of buf[0, n) to `fd`; false once the peer is gone.
bool sendAll(int fd, const char* buf, ssize_t n) {
  for (ssize_t sent = 0; sent < n;) {
    ssize_t w = send(fd, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += w;
  }
  return true;
}

}  // namespace

int ListenLoopback(int* port) {
  int fd = bindLoopback(port);
  if (fd >= 0 && listen(fd, 16) != 0) {
    ADD_FAILURE() << "cannot listen on loopback port " << *port << ": " << std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

int UnusedLoopbackPort() {
  int port = 0;
  if (int fd = bindLoopback(&port); fd >= 0) close(fd);
  return port;
}

int ClosedLoopbackPort() {
  int port = 0;
  // Kept open on purpose until the process ends: the bound socket is what
  // keeps the port closed to everyone else.
  if (bindLoopback(&port) < 0) return 0;
  return port;
}

Relay::Relay(std::string targetHost, int targetPort, std::chrono::milliseconds delay)
    : targetHost_(std::move(targetHost)), targetPort_(targetPort), delay_(delay) {
  listener_ = ListenLoopback(&port_);
  if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
}

Relay::~Relay() { Close(); }

void Relay::Close() {
  if (closed_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
  for (std::thread& t : pipes_) t.join();
  if (listener_ >= 0) close(listener_);
}

void Relay::serve() {
  while (!closed_) {
    if (int c = acceptSoon(listener_); c >= 0) pipes_.emplace_back([this, c] { pipe(c); });
  }
}

void Relay::pipe(int client) {
  using Clock = std::chrono::steady_clock;
  // A read held back: until it is due (the delay) and, from the client, until
  // the gate has admitted its count.
  struct Held {
    Clock::time_point due;
    uint64_t count;
    std::string bytes;
  };
  int server = connectTo(targetHost_, targetPort_);
  const int to[2] = {server, client};  // where what arrives from fds[i] goes
  std::deque<Held> held[2];
  char buf[16384];
  std::string tail;  // the end of what the client sent last, for a marker split across reads
  bool holdingThis = false;  // this connection is held for the marker
  bool answerThis = false;   // this connection's answers are held for the answer marker
  std::string answerTail;    // as `tail`, for the answer marker
  bool open = server >= 0;
  while (!closed_ && open) {
    if (holdingThis) {
      if (holding_) {
        poll(nullptr, 0, kPollMs);
        continue;
      }
      holdingThis = false;
    }
    if (stalled_) {
      int pending = 0;
      if (ioctl(client, FIONREAD, &pending) == 0 && pending > 0) sawRequest_ = true;
      poll(nullptr, 0, kPollMs);
      continue;
    }
    // What is due and admitted goes on, in order; the poll then waits at most
    // until the next is due, or a short while for the gate.
    int waitMs = kPollMs;
    if (answerThis && !answerMarked_) answerThis = false;  // Resume
    for (int i = 0; i < 2 && open; ++i) {
      if (i == 1 && answerThis) continue;
      while (open && !held[i].empty() && held[i].front().due <= Clock::now() &&
             held[i].front().count <= admitted_) {
        open = sendAll(to[i], held[i].front().bytes.data(), static_cast<ssize_t>(held[i].front().bytes.size()));
        held[i].pop_front();
      }
      if (!held[i].empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(held[i].front().due - Clock::now()).count();
        waitMs = std::min<int>(waitMs, static_cast<int>(std::max<int64_t>(left, kHeldPollMs)));
      }
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (!open || poll(fds, 2, waitMs) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        continue;
      }
      const uint64_t count = i == 0 ? ++received_ : 0;
      if (i == 0 && !marker_.empty()) {
        const std::string seen = tail + std::string(buf, static_cast<size_t>(n));
        if (seen.find(marker_) != std::string::npos) {
          holdingThis = true;
          holding_ = true;
          held[0].push_back({Clock::now() + delay_, count, std::string(buf, static_cast<size_t>(n))});
          break;
        }
        tail = seen.substr(seen.size() - std::min(seen.size(), marker_.size() - 1));
      }
      if (i == 0 && !answerMarker_.empty() && !answerThis) {
        const std::string seen = answerTail + std::string(buf, static_cast<size_t>(n));
        if (seen.find(answerMarker_) != std::string::npos) {
          answerThis = true;
          answerMarked_ = true;
        }
        answerTail = seen.substr(seen.size() - std::min(seen.size(), answerMarker_.size() - 1));
      }
      if (i == 1 && answerThis) {
        holding_ = true;
        held[1].push_back({Clock::now(), 0, std::string(buf, static_cast<size_t>(n))});
        continue;
      }
      if (held[i].empty() && delay_.count() == 0 && count <= admitted_) {
        open = sendAll(to[i], buf, n);
      } else {
        held[i].push_back({Clock::now() + delay_, count, std::string(buf, static_cast<size_t>(n))});
      }
    }
  }
  if (server >= 0) close(server);
  close(client);
}

}  // namespace brimwell::testsupport
