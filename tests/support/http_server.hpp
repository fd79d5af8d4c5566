// Test-only helpers: a loopback HTTP server on a free port, and a raw TCP
// responder for replies no well-behaved server would send. Never linked into
// the tool itself.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <httplib.h>
#include <string>
#include <thread>

#include "tests/support/tcp.hpp"

namespace brimwell::httptest {

// An HTTP server on 127.0.0.1 serving the routes that `setup` installs. Each
// connection serves one request and is then closed, unless `setup` says
// otherwise, so that stopping the server does not wait for a client that
// keeps its connection. The request on a new connection is waited for
// generously: a loaded machine may send it well after connecting.
class TestServer {
 public:
  explicit TestServer(const std::function<void(httplib::Server&)>& setup) {
    server_.set_keep_alive_max_count(1);
    server_.set_keep_alive_timeout(10);
    setup(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Accepts one connection on 127.0.0.1, reads the request head, writes `reply`
// as given and closes the connection.
class RawResponder {
 public:
  explicit RawResponder(std::string reply) : reply_(std::move(reply)) {
    fd_ = testsupport::ListenLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawResponder() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  RawResponder(const RawResponder&) = delete;
  RawResponder& operator=(const RawResponder&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    (void)!::write(conn, reply_.data(), reply_.size());
    ::close(conn);
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace brimwell::httptest
