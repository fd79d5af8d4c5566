// What a run leaves in a database, in a form that two databases can be
// compared by: every document with its ids and times taken out and its
// references spelt by name, one line per document, sorted.
#pragma once

#include <string>
#include <vector>

namespace brimwell::fault_test {

struct SeededState {
  // "name parent=<parent name> methods=.. path=.. status=.. type=.. keys=.."
  std::vector<std::string> permissions;
  // "tenant/key display=.. status=.. system=.. keys=.."
  std::vector<std::string> roles;
  // "tenant/role key -> permission name keys=.."
  std::vector<std::string> links;
  // "tenant/uid -> role key source=.. keys=.."
  std::vector<std::string> grants;
  // Why the state could not be read; empty on success.
  std::string error;
};

// Reads the five collections of `database` on the server at `uri`. A
// reference to a document that does not exist reads "<missing ID>", and
// "keys=" lists the stored keys in stored order, so a half-written or
// dangling document never looks like a good one.
SeededState ReadSeededState(const std::string& uri, const std::string& database);

// Creates the four service collections that a seed writes in `database`,
// as the service has them before any seed; returns why it could not, or "".
// A test server killed while it creates a collection may leave it half made
// and then refuse to create it again, which is the server's fault and not
// what a test of a run killed mid-seed looks at.
std::string CreateServiceCollections(const std::string& uri, const std::string& database);

// What one clean run leaves per tenant.
inline constexpr size_t kCatalogSize = 26;
inline constexpr size_t kSystemRoles = 5;
inline constexpr size_t kLinksPerTenant = 42;

}  // namespace brimwell::fault_test
