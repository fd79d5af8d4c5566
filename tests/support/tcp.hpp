// Loopback TCP stand-ins for tests of how the store layer copes with servers
// that misbehave. Both listen on 127.0.0.1 with a port of the kernel's choice
// and stop (closing every connection) when destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brimwell::testsupport {

// Accepts connections and reads what arrives, but never answers.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int Port() const { return port_; }

 private:
  void serve();
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Forwards connections to a target until Stall() is called; from then on
// nothing more is passed on in either direction, so the client sees a
// server that stopped answering. BytesFromClients counts what clients sent
// after Stall.
class StallingProxy {
 public:
  StallingProxy(std::string targetHost, int targetPort);
  ~StallingProxy();
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  int Port() const { return port_; }
  void Stall() { stalled_ = true; }
  int64_t BytesFromClientsWhileStalled() const { return stalledBytes_; }

 private:
  void serve();
  void pipe(int client);
  std::string targetHost_;
  int targetPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<int64_t> stalledBytes_{0};
  std::thread thread_;
  std::vector<std::thread> pipes_;
};

}  // namespace brimwell::testsupport
