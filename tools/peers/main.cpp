// brimwell-peers: stand-ins for the registration API and the test mailbox that
// brimwell talks to, for tests, benchmarks and the local stack. See server.hpp
// for the routes and faults.hpp for the fault switches.
//
// Prints "ready api=http://HOST:P mail=http://HOST:Q" on standard output once
// both ports listen, and stops cleanly on SIGINT or SIGTERM.
#include <mongoc/mongoc.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/peers/options.hpp"
#include "tools/peers/server.hpp"
#include "tools/peers/service_indexes.hpp"
#include "tools/peers/tenant_seed.hpp"

namespace {

using brimwell::peers::Options;

int Fail(const std::string& message, int status) {
  std::fprintf(stderr, "brimwell-peers: %s\n", message.c_str());
  return status;
}

// Blocks SIGINT and SIGTERM in this thread and every thread started after it,
// so that WaitForStopSignal receives them.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int WaitForStopSignal(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

int SeedTenant(const Options& opts) {
  mongoc_init();
  brimwell::peers::TenantSeed tenant{opts.tenant_slug, opts.tenant_name, opts.uid_prefix};
  // The driver stays initialised: the store layer's clients behind the
  // index migrations live as long as the process.
  auto id = brimwell::peers::UpsertTenant(opts.mongo_uri, opts.mongo_db, tenant);
  if (!id.ok()) return Fail("tenant: " + id.error().Message(), 1);
  std::fprintf(stderr, "brimwell-peers: tenant %s is tenant_id=%s in %s.tenants\n", opts.tenant_slug.c_str(),
               id->c_str(), opts.mongo_db.c_str());
  if (auto err = brimwell::peers::CreateServiceIndexes(opts.mongo_uri, opts.mongo_db)) {
    return Fail("indexes: " + err.Message(), 1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = brimwell::peers::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts.ok()) return Fail(opts.error().Message() + "\n" + brimwell::peers::Usage(), 2);
  if (opts->help) {
    std::fputs(brimwell::peers::Usage().c_str(), stderr);
    return 0;
  }
  if (!opts->mongo_uri.empty()) {
    if (int status = SeedTenant(*opts)) return status;
  }

  sigset_t stop_signals = BlockStopSignals();
  brimwell::peers::Peers peers(*opts);
  if (!opts->faults.empty()) {
    if (auto err = peers.faults().Set(opts->faults)) return Fail(err.Message(), 2);
  }
  if (auto err = peers.Bind()) return Fail(err.Message(), 1);
  peers.Start();
  std::printf("ready api=http://%s:%d mail=http://%s:%d\n", opts->host.c_str(), peers.api_port(),
              opts->host.c_str(), peers.mail_port());
  std::fflush(stdout);

  int sig = WaitForStopSignal(stop_signals);
  std::fprintf(stderr, "brimwell-peers: signal %d, stopping\n", sig);
  peers.Stop();
  return 0;
}
