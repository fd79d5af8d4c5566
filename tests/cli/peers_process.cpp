/*
 * Runs one peers child process per object and talks to it over HTTP. The constructor starts the
 * child and takes two base URLs from the first line it prints; the control calls then use the API
 * URL and the mail search uses the other. Each request opens its own client, so the object keeps
 * only the URLs, the process handle and the log path between calls.
 */
#include "tests/cli/peers_process.hpp"

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace brimwell::cli_test {
namespace {

// The process id separates concurrent test programs, and the atomic counter separates objects
// within one.
std::string LogPath() {
  static std::atomic<int> n{0};
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/brimwell-cli-peers-" + std::to_string(getpid()) + "-" +
         std::to_string(n++) + ".log";
}

// "ready api=http://h:p mail=http://h:q" -> the value of `key`.
std::string Field(const std::string& line, const std::string& key) {
  auto at = line.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  return line.substr(at, line.find_first_of(" \n", at) - at);
}

}  // namespace

PeersProcess::PeersProcess(const std::vector<std::string>& args) : log_path_(LogPath()) {
  std::vector<std::string> argv{BuildBinary("brimwell-peers"), "--api-port", "0", "--mail-port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = Process::Start(argv, BaseEnvironment(), log_path_);
  // Waiting for the newline ensures the line is complete before it is parsed; returning early
  // leaves the URLs empty, which makes ok() false.
  if (!process_ || !process_->WaitForText(Process::kOut, "\n", milliseconds(15000))) return;
  api_url_ = Field(process_->out(), "api");
  mail_url_ = Field(process_->out(), "mail");
}

PeersProcess::~PeersProcess() {
  if (process_) {
    process_->Signal(SIGTERM);
    process_->Wait(milliseconds(10000));
  }
  unlink(log_path_.c_str());
}

bool PeersProcess::SetFaults(const nlohmann::json& faults) {
  httplib::Client client(api_url_);
  auto res = client.Post("/_faults", faults.dump(), "application/json");
  return res && res->status == 200;
}

bool PeersProcess::ClearFaults() {
  httplib::Client client(api_url_);
  auto res = client.Delete("/_faults");
  return res && res->status == 200;
}

nlohmann::json PeersProcess::Stats() { return Control("/_stats"); }

nlohmann::json PeersProcess::Control(const std::string& path) {
  httplib::Client client(api_url_);
  auto res = client.Get(path);
  if (!res || res->status != 200) return nullptr;
  // Malformed JSON gives a discarded value here instead of an exception.
  return nlohmann::json::parse(res->body, nullptr, false);
}

std::string PeersProcess::NewestBody(const std::string& to) {
  httplib::Client client(mail_url_);
  auto res = client.Get("/api/v2/search", httplib::Params{{"kind", "to"}, {"query", to}, {"limit", "1"}},
                        httplib::Headers{});
  if (!res || res->status != 200) return "";
  auto list = nlohmann::json::parse(res->body, nullptr, false);
  const nlohmann::json* body = nullptr;
  if (!list.is_discarded() && list["items"].is_array() && !list["items"].empty()) {
    // Indexing inserts null for a missing object key, so an item without a body fails the string
    // check below and yields "".
    body = &list["items"][0]["Content"]["Body"];
  }
  return body && body->is_string() ? body->get<std::string>() : "";
}

std::string PeersProcess::Log() const {
  std::ifstream in(log_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace brimwell::cli_test
