// A MongoDB-compatible server of a test's own, on its own loopback port and
// data directory, that the test can kill and start again: mongod when it is
// on PATH, else FerretDB with its SQLite backend from the project's cache
// (${XDG_CACHE_HOME:-~/.cache}/brimwell/bin/ferretdb).
#pragma once

#include <memory>
#include <string>

#include "tests/support/process.hpp"

namespace brimwell::fault_test {

class StoreServer {
 public:
  // Picks a free port and a fresh data directory; nothing runs yet.
  StoreServer();
  ~StoreServer();  // kills the server and removes the data directory
  StoreServer(const StoreServer&) = delete;
  StoreServer& operator=(const StoreServer&) = delete;

  // Starts the server on the same data directory as before, on the same
  // port unless something else has taken it meanwhile (then on a fresh one:
  // port() and uri() tell), and returns once it answers a ping (false after
  // 20 s, see Log()).
  bool Start();
  // SIGKILL, as a crash or a pulled plug would end it; waits for the end.
  void Kill();

  int port() const { return port_; }
  std::string uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const;

 private:
  enum class Launched { kAnswers, kPortTaken, kSilent };
  // One start on port_: answering, refused its port, or silent for 20 s.
  Launched Launch();
  // Whether the server's log says its port was in use.
  bool PortTaken() const;

  int port_ = 0;
  std::string dir_;
  std::unique_ptr<testsupport::Process> process_;
};

// True when a server answers a ping at `uri` within about half a second.
bool Pings(const std::string& uri);

}  // namespace brimwell::fault_test
