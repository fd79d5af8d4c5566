/*
 * Runs a database server as a child process for one test, with its data and logs in a temporary
 * directory that the object owns. Start() tries up to three launches; a launch ends any earlier
 * process, clears the logs, spawns mongod or FerretDB and then polls until a ping succeeds, the
 * logs report a taken port or 20 seconds pass. Launches leave the data directory alone, so a
 * restart opens the same files; the destructor removes them.
 */
#include "tests/faults/store_server.hpp"

#include <mongoc/mongoc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/library/text/text.hpp"
#include "tests/support/tcp.hpp"

namespace brimwell::fault_test {
namespace {

namespace fs = std::filesystem;
using testsupport::milliseconds;

std::string ExecutableOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir) / name;
    // An empty entry, as in "/usr/bin::/bin", would leave the bare name and so look in the working
    // directory.
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string FerretDBBinary() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  fs::path base = cache && *cache ? fs::path(cache) : fs::path(home ? home : "/root") / ".cache";
  return base / "brimwell" / "bin" / "ferretdb";
}

}  // namespace

bool Pings(const std::string& uri) {
  mongoc_init();
  // The options follow "/?", so `uri` must end at its port. Trying once makes a failed selection
  // return early, which keeps the polling in Launch() quick.
  std::string probe = uri + "/?serverSelectionTimeoutMS=500&connectTimeoutMS=500&serverSelectionTryOnce=true";
  mongoc_client_t* client = mongoc_client_new(probe.c_str());
  if (client == nullptr) return false;
  bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
  bson_error_t error;
  bool ok = mongoc_client_command_simple(client, "admin", ping, nullptr, nullptr, &error);
  bson_destroy(ping);
  mongoc_client_destroy(client);
  return ok;
}

StoreServer::StoreServer() : port_(testsupport::UnusedLoopbackPort()) {
  char tmpl[] = "/tmp/brimwell-fault-store.XXXXXX";
  if (const char* d = mkdtemp(tmpl)) dir_ = d;
  fs::create_directories(dir_ + "/data");
}

StoreServer::~StoreServer() {
  Kill();
  if (!dir_.empty()) fs::remove_all(dir_);
}

bool StoreServer::Start() {
  // The port was free when it was picked, but while the server is down any
  // outgoing connection on the machine may be given it as its local port;
  // the server then cannot listen there and moves to a fresh port.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) port_ = testsupport::UnusedLoopbackPort();
    switch (Launch()) {
      case Launched::kAnswers: return true;
      // Inside the switch, continue still acts on the for loop, so the next attempt begins with a
      // newly picked port.
      case Launched::kPortTaken: continue;
      case Launched::kSilent: return false;
    }
  }
  return false;
}

StoreServer::Launched StoreServer::Launch() {
  Kill();
  const std::string data = dir_ + "/data";
  const std::string port = std::to_string(port_);
  // PortTaken() searches whole logs, so a message left from the last attempt would count against
  // this one.
  fs::remove(dir_ + "/server.log");
  fs::remove(dir_ + "/mongod.log");
  std::vector<std::string> argv;
  if (std::string mongod = ExecutableOnPath("mongod"); !mongod.empty()) {
    argv = {mongod, "--dbpath", data, "--bind_ip", "127.0.0.1", "--port", port, "--quiet", "--logpath", dir_ + "/mongod.log"};
  } else {
    argv = {FerretDBBinary(),       "--handler=sqlite",       "--sqlite-url=file:" + data + "/",
            "--listen-addr=127.0.0.1:" + port, "--debug-addr=-", "--state-dir=-",
            "--telemetry=disable",  "--log-level=warn"};
  }
  process_ = testsupport::Process::Start(argv, testsupport::BaseEnvironment(), dir_ + "/server.log");
  if (!process_) return Launched::kSilent;
  for (auto until = testsupport::Clock::now() + std::chrono::seconds(20); testsupport::Clock::now() < until;) {
    if (Pings(uri())) return Launched::kAnswers;
    if (PortTaken()) return Launched::kPortTaken;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return Launched::kSilent;
}

bool StoreServer::PortTaken() const {
  std::string log = Log();
  std::ifstream in(dir_ + "/mongod.log");
  std::stringstream s;
  s << in.rdbuf();
  log += s.str();
  // The process's output and mongod's own --logpath file are searched together; lower case makes
  // the match independent of how the server capitalizes it.
  return text::ToLower(log).find("address already in use") != std::string::npos;
}

void StoreServer::Kill() {
  // With nothing running this does nothing, so the destructor and Launch() can call it at any
  // time.
  if (!process_) return;
  process_->Signal(SIGKILL);
  // The killed process must be gone before a relaunch, as until then it can hold the port and the
  // data files.
  process_->Wait(milliseconds(10000));
  process_.reset();
}

std::string StoreServer::Log() const {
  std::ifstream in(dir_ + "/server.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace brimwell::fault_test
