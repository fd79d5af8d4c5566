// A brimwell-peers process of a test's own, on free ports.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace brimwell::cli_test {

// The command-line tests run their children with the shared runner.
using testsupport::BaseEnvironment;
using testsupport::BuildBinary;
using testsupport::Clock;
using testsupport::milliseconds;
using testsupport::Outcome;
using testsupport::Process;

class PeersProcess {
 public:
  // Starts the peers with `args` added to the port options; check ok().
  explicit PeersProcess(const std::vector<std::string>& args = {});
  ~PeersProcess();  // SIGTERM, then waits

  bool ok() const { return !api_url_.empty(); }
  const std::string& api_url() const { return api_url_; }    // http://127.0.0.1:P
  const std::string& mail_url() const { return mail_url_; }  // http://127.0.0.1:Q

  // POST /_faults; false when the peers refuse the set.
  bool SetFaults(const nlohmann::json& faults);
  // DELETE /_faults.
  bool ClearFaults();
  // GET /_stats.
  nlohmann::json Stats();
  // GET of a control route ("/_stats", "/_confirmed"); null when it fails.
  nlohmann::json Control(const std::string& path);
  // The newest mail body addressed to `to`, or empty.
  std::string NewestBody(const std::string& to);
  // What the peers wrote to standard error so far (for failure messages).
  std::string Log() const;

 private:
  std::string log_path_;
  std::unique_ptr<Process> process_;
  std::string api_url_, mail_url_;
};

}  // namespace brimwell::cli_test
