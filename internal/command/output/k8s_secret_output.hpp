// The run's result as a Kubernetes Secret: one JSON document that
// `kubectl apply -f` takes as it is, for load-test pods that read it through
// `envFrom` (one account) or a mounted volume (many).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/output/accounts_output.hpp"
#include "internal/library/errors/errors.hpp"

namespace brimwell::cmd {

inline constexpr std::string_view kDefaultSecretName = "brimwell-admins";

// The key under which a Secret of many accounts holds their JSON array.
inline constexpr std::string_view kSecretAccountsKey = "admins.json";

// What a Secret holds at most: 1 MiB of data, counted as the API server
// counts it, the bytes of its values (the keys and the JSON around them are
// not counted).
inline constexpr size_t kSecretDataLimit = 1048576;

// The reason that a result too large for a Secret gives, wrapped in the
// message that says by how much; recognised by identity (errors::Is).
extern const errors::Error ErrSecretTooLarge;

// Why `name` cannot name a Secret, or the empty error. A Secret's name is a
// DNS subdomain name: 1 to 253 characters, lower-case ASCII letters, digits,
// '-' and '.', each part between dots beginning and ending with a letter or
// a digit. The message says which rule fails; the caller quotes the name.
errors::Error checkSecretName(std::string_view name);

struct SecretDocument {
  std::string text;      // the document, ended by a newline
  size_t dataBytes = 0;  // the bytes of its values (see kSecretDataLimit)
};

// The Secret `name` (apiVersion v1, kind Secret, type Opaque) whose
// stringData holds, for one account, its result fields under their own
// names (see resultFields: the names of the export lines, so that envFrom
// makes them the pod's variables) and, for several, the one key
// kSecretAccountsKey whose value is jsonArray(accounts, ...). Values that
// are not UTF-8 are written as U+FFFD, and counted so.
SecretDocument secretDocument(std::string_view name, const std::vector<AccountResult>& accounts,
                              std::string_view password, std::string_view tenantID);

}  // namespace brimwell::cmd
