#include "tests/cli/brimwell_run.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brimwell::cli_test {
namespace {

// Binds a loopback socket on a free port; the caller owns the descriptor.
int BindLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::vector<std::string> PeerArgs(const PeersProcess& peers, const std::string& email) {
  return {"-base", peers.api_url(), "-mailhog", peers.mail_url(), "-email", email, "-password", "Pw-123"};
}

std::unique_ptr<Process> StartBrimwell(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv{BuildBinary("brimwell")};
  argv.insert(argv.end(), args.begin(), args.end());
  return Process::Start(argv, BaseEnvironment(env));
}

Outcome RunBrimwell(const std::vector<std::string>& args, const std::vector<std::string>& env, milliseconds timeout) {
  auto p = StartBrimwell(args, env);
  if (!p) {
    Outcome failed;
    failed.err = "could not start brimwell";
    failed.timed_out = true;
    return failed;
  }
  return p->Wait(timeout);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string LastMessage(const std::string& err) {
  size_t at = err.rfind("\n[brimwell] ");
  at = at == std::string::npos ? (err.rfind("[brimwell] ", 0) == 0 ? 0 : std::string::npos) : at + 1;
  if (at == std::string::npos) return "";
  std::string msg = err.substr(at);
  if (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return msg;
}

std::string ClosedURL() {
  int port = 0;
  int fd = BindLoopback(&port);
  if (fd >= 0) close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

ListeningPort::ListeningPort() {
  fd_ = BindLoopback(&port_);
  if (fd_ >= 0) listen(fd_, 16);
}

ListeningPort::~ListeningPort() {
  if (fd_ >= 0) close(fd_);
}

bool ListeningPort::Contacted() {
  int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return false;
  close(conn);
  return true;
}

}  // namespace brimwell::cli_test
