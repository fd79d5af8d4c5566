#include "tests/cli/kube_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace brimwell::cli_test {
namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string UniqueName(const std::string& stem) {
  static std::atomic<int> next{0};
  return (stem + "-" + std::to_string(getpid()) + "-" + std::to_string(next++)).substr(0, 63);
}

KubeServer::KubeServer() : kubectl_(Variable("BRIMWELL_TEST_KUBECTL")) {
  const std::string admin = Variable("BRIMWELL_TEST_KUBECONFIG");
  if (admin.empty() || kubectl_.empty()) {
    unavailable_ =
        "no Kubernetes API server: BRIMWELL_TEST_KUBECONFIG and BRIMWELL_TEST_KUBECTL are not set; run "
        "eval \"$(scripts/k8s-server.sh start)\" first (scripts/test.sh does)";
    return;
  }
  namespace_ = UniqueName("brimwell-test");
  // The admin's kubeconfig with this namespace as its context's, in a file
  // of its own, so that commands as the README prints them work here.
  namespace fs = std::filesystem;
  kubeconfig_ = (fs::temp_directory_path() / (namespace_ + ".kubeconfig")).string();
  std::error_code ec;
  fs::copy_file(admin, kubeconfig_, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    ADD_FAILURE() << "cannot copy " << admin << ": " << ec.message();
    return;
  }
  fs::permissions(kubeconfig_, fs::perms::owner_read | fs::perms::owner_write, ec);  // it holds the admin's token
  Outcome o = Kubectl({"config", "set-context", "--current", "--namespace", namespace_});
  EXPECT_EQ(o.exit_code(), 0) << o.Describe();
  if (!CreateNamespace(namespace_)) ADD_FAILURE() << "cannot create the namespace " << namespace_;
}

KubeServer::~KubeServer() {
  // The namespace stays: nothing finalises a namespace without a controller
  // manager, and the server is thrown away after the suite.
  if (kubeconfig_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(kubeconfig_, ec);
}

Outcome KubeServer::Kubectl(const std::vector<std::string>& args, milliseconds timeout) const {
  std::vector<std::string> argv = {kubectl_, "--kubeconfig", kubeconfig_};
  argv.insert(argv.end(), args.begin(), args.end());
  return Process::Start(argv, BaseEnvironment())->Wait(timeout);
}

nlohmann::json KubeServer::Get(const std::string& object) const {
  Outcome o = Kubectl({"get", object, "-o", "json"});
  if (o.exit_code() != 0) return nullptr;
  return nlohmann::json::parse(o.out, nullptr, false);
}

bool KubeServer::CreateNamespace(const std::string& name, const std::vector<std::string>& labels) const {
  if (Kubectl({"create", "namespace", name}).exit_code() != 0) return false;
  if (labels.empty()) return true;
  std::vector<std::string> args = {"label", "namespace", name};
  args.insert(args.end(), labels.begin(), labels.end());
  return Kubectl(args).exit_code() == 0;
}

}  // namespace brimwell::cli_test
