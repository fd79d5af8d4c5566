// A loopback TCP stand-in for tests of how the store layer copes with a
// server that stops answering. It listens on 127.0.0.1 with a port of the kernel's choice
// and stop (closing every connection) when destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brimwell::testsupport {

// Forwards connections to a target. While stalled it passes nothing on in
// either direction and leaves what arrives unread, so clients see a server
// that accepts connections but never answers; Resume lets the held bytes
// through. SawRequestWhileStalled tells whether a client sent anything
// during a stall.
class StallingProxy {
 public:
  StallingProxy(std::string targetHost, int targetPort);
  ~StallingProxy();
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  int Port() const { return port_; }
  void Stall() { stalled_ = true; }
  void Resume() { stalled_ = false; }
  bool SawRequestWhileStalled() const { return sawRequest_; }

 private:
  void serve();
  void pipe(int client);
  std::string targetHost_;
  int targetPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> sawRequest_{false};
  std::thread thread_;
  std::vector<std::thread> pipes_;
};

}  // namespace brimwell::testsupport
