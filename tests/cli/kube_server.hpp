// The Kubernetes API server that scripts/k8s-server.sh starts, driven with
// its kubectl: each test works in a namespace of its own.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/cli/peers_process.hpp"

namespace brimwell::cli_test {

class KubeServer {
 public:
  // Reads BRIMWELL_TEST_KUBECONFIG and BRIMWELL_TEST_KUBECTL; with both set,
  // makes a namespace of its own.
  KubeServer();
  ~KubeServer();
  KubeServer(const KubeServer&) = delete;
  KubeServer& operator=(const KubeServer&) = delete;

  // Why the server cannot be used, with the command that starts one; empty
  // when it can. Tests skip with it.
  const std::string& unavailable() const { return unavailable_; }

  const std::string& ns() const { return namespace_; }
  const std::string& kubectl() const { return kubectl_; }
  // A kubeconfig whose context is the admin in this namespace, as a
  // pipeline's kubectl would have it.
  const std::string& kubeconfig() const { return kubeconfig_; }

  // kubectl `args` in this namespace, as the admin (or another user with
  // "--as", …), to its end.
  Outcome Kubectl(const std::vector<std::string>& args, milliseconds timeout = milliseconds(120000)) const;
  // The object `kind/name` as JSON; null when it cannot be read.
  nlohmann::json Get(const std::string& object) const;
  // Creates the namespace `name` with `labels` ("KEY=VALUE"); false when it fails.
  bool CreateNamespace(const std::string& name, const std::vector<std::string>& labels = {}) const;

 private:
  std::string unavailable_, kubectl_, kubeconfig_, namespace_;
};

// A name of this test process's own for a namespace: `stem`, the pid and a
// counter, at most 63 characters.
std::string UniqueName(const std::string& stem);

}  // namespace brimwell::cli_test
