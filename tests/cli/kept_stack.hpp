// The stack of the runs with an accounts file: the peers holding each
// address once, a tenant, an accounts file in a scratch folder, and what
// the tests read back of them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/cli/brimwell_run.hpp"
#include "tests/cli/peers_process.hpp"
#include "tests/support/repository.hpp"
#include "tests/support/store.hpp"
#include "tests/support/tcp.hpp"

namespace brimwell::cli_test {
namespace kept {

using json = nlohmann::json;

// The accounts of the result file at `path` (a JSON array, or one object
// for a run of one account), by address; empty when it cannot be read.
inline std::map<std::string, std::string> ResultAccounts(const std::string& path) {
  std::map<std::string, std::string> uids;
  json admins = json::parse(ReadFile(path), nullptr, false);
  if (admins.is_object()) admins = json::array({admins});
  if (!admins.is_array()) return uids;
  for (const json& a : admins) uids[a["ADMIN_EMAIL"]] = a["ADMIN_UID"];
  return uids;
}

// The uids holding a grant in `db`, each with its number of grants.
inline std::map<std::string, int> GrantsIn(const testsupport::TestDatabase& db) {
  std::map<std::string, int> grants;
  for (const auto& g : db.Documents("user_roles")) ++grants[repotest::TextOf(g, "uid").value_or("")];
  return grants;
}

// The peers (holding each address once, plus `faults`) with a tenant in
// `db`, an accounts file in a scratch folder, and the arguments of a full
// run against them.
struct Stack {
  explicit Stack(json faults = json::object(), std::vector<std::string> peerArgs = {})
      : peers(PeersArgs(db, faults, std::move(peerArgs))) {}

  testsupport::TestDatabase db;
  PeersProcess peers;
  ScratchDir scratch;
  const std::string accounts = scratch / "accounts.jsonl";
  const std::string result = scratch / "admins.json";
  // In front of the service when set, before Args is called.
  std::unique_ptr<testsupport::Relay> gate;

  // Puts a relay in front of the service for the runs from now on.
  testsupport::Relay& Gate() {
    const std::string& url = peers.api_url();
    gate = std::make_unique<testsupport::Relay>("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    return *gate;
  }

  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = PeerArgs(peers, "k6+{n}@example.test");
    if (gate) args[1] = "http://127.0.0.1:" + std::to_string(gate->Port());
    const testsupport::StoreAddress store = testsupport::SharedStore();
    for (const std::string& a : {std::string("-mongo-host"), store.host, std::string("-mongo-port"),
                                 std::to_string(store.port), std::string("-mongo-db"), db.Name(),
                                 std::string("-accounts"), accounts, std::string("-output"), std::string("json"),
                                 std::string("-output-file"), result}) {
      args.push_back(a);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  Outcome Run(std::vector<std::string> extra) const { return RunBrimwell(Args(std::move(extra)), {}, std::chrono::milliseconds(120000)); }

  // The result file's accounts, by address.
  std::map<std::string, std::string> Result() const { return ResultAccounts(result); }
  // The uids holding a grant, each with its number of grants.
  std::map<std::string, int> Grants() const { return GrantsIn(db); }
  // The service's requests: register, confirm, search, info.
  std::vector<int64_t> Requests() {
    const json s = peers.Stats();
    return {s["register"], s["confirm"], s["search"], s["info"]};
  }

 private:
  static std::vector<std::string> PeersArgs(const testsupport::TestDatabase& db, json faults,
                                            std::vector<std::string> more) {
    faults["register"]["once_per_address"] = true;
    std::vector<std::string> args = {"--mongo-uri", testsupport::ServerURI(), "--mongo-db", db.Name(), "--faults",
                                     faults.dump()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

inline std::map<std::string, int> OnceEach(const std::map<std::string, std::string>& accounts) {
  std::map<std::string, int> grants;
  for (const auto& [email, uid] : accounts) grants[uid] = 1;
  return grants;
}

inline std::string Address(int n) { return "k6+" + std::to_string(n) + "@example.test"; }

// The lines of the accounts file, parsed.
inline std::vector<json> LedgerLines(const std::string& path) {
  std::vector<json> lines;
  for (const std::string& line : Lines(ReadFile(path))) lines.push_back(json::parse(line, nullptr, false));
  return lines;
}

// How many accounts of the file's lines are registered, confirmed, and
// between the start of their confirm and its end.
struct LedgerCounts {
  size_t registered = 0, confirmed = 0, confirming = 0;
};

inline LedgerCounts Count(const std::vector<json>& lines) {
  std::set<std::string> registered, confirming, confirmed;
  for (const json& line : lines) {
    if (line.contains("registered")) registered.insert(line["registered"].get<std::string>());
    if (line.contains("confirming")) confirming.insert(line["confirming"].get<std::string>());
    if (line.contains("confirmed")) confirmed.insert(line["confirmed"].get<std::string>());
  }
  LedgerCounts counts{registered.size(), confirmed.size(), 0};
  for (const std::string& a : confirming) counts.confirming += confirmed.count(a) == 0;
  return counts;
}

}  // namespace kept
}  // namespace brimwell::cli_test
