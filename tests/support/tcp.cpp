#include "tests/support/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>


namespace brimwell::testsupport {
namespace {

constexpr int kPollMs = 20;

int listenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A connection accepted within kPollMs, or -1.
int acceptSoon(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, kPollMs) <= 0) return -1;
  return accept(listener, nullptr, nullptr);
}

int connectTo(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

StallingProxy::StallingProxy(std::string targetHost, int targetPort)
    : targetHost_(std::move(targetHost)), targetPort_(targetPort) {
  listener_ = listenLoopback(&port_);
  thread_ = std::thread([this] { serve(); });
}

StallingProxy::~StallingProxy() {
  stop_ = true;
  thread_.join();
  for (std::thread& t : pipes_) t.join();
  close(listener_);
}

void StallingProxy::serve() {
  while (!stop_) {
    if (int c = acceptSoon(listener_); c >= 0) pipes_.emplace_back([this, c] { pipe(c); });
  }
}

void StallingProxy::pipe(int client) {
  int server = connectTo(targetHost_, targetPort_);
  char buf[16384];
  while (!stop_ && server >= 0) {
    if (stalled_) {
      int pending = 0;
      if (ioctl(client, FIONREAD, &pending) == 0 && pending > 0) sawRequest_ = true;
      poll(nullptr, 0, kPollMs);
      continue;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(fds, 2, kPollMs) <= 0) continue;
    bool closed = false;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      int to = i == 0 ? server : client;
      for (ssize_t sent = 0; sent < n;) {
        ssize_t w = send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += w;
      }
    }
    if (closed) break;
  }
  if (server >= 0) close(server);
  close(client);
}

}  // namespace brimwell::testsupport
