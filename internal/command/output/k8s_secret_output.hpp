// The run's result as Kubernetes Secrets: one JSON document that
// `kubectl apply --server-side -f` takes as it is, for load-test pods that
// read it through `envFrom` (one account) or mounted files (many). A result
// larger than one Secret holds is split over several, in one List.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/output/accounts_output.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

inline constexpr std::string_view kDefaultSecretName = "brimwell-admins";

// The key of the first Secret of many accounts that lists the keys of all
// parts, as a JSON array, in order: ["admins.json","admins-1.json",…].
inline constexpr std::string_view kSecretPartsKey = "parts.json";

// What a Secret holds at most: 1 MiB of data, counted as the API server
// counts it, the bytes of its values once decoded (the keys and the
// document around them are not counted).
inline constexpr size_t kSecretDataLimit = 1048576;

// The reason that a result no set of Secrets can hold gives (an account's
// values alone are larger than a Secret holds, or the names of its parts
// would be too long), wrapped in the message that says why; recognised by
// identity (errors::Is).
extern const errors::Error ErrSecretTooLarge;

// Why `name` cannot name a Secret, or the empty error. A Secret's name is a
// DNS subdomain name: 1 to 253 characters, lower-case ASCII letters, digits,
// '-' and '.', each part between dots beginning and ending with a letter or
// a digit. The message says which rule fails; the caller quotes the name.
errors::Error checkSecretName(std::string_view name);

// The Secret that holds part `index` (from 0) of a result of many
// accounts: `name` for the first, then `name-1`, `name-2`, …; and the key
// of its array: admins.json, then admins-1.json, admins-2.json, …. The keys
// differ so that the parts can share one projected volume.
std::string secretPartName(std::string_view name, size_t index);
std::string secretPartKey(size_t index);

struct SecretDocument {
  std::string text;                // the document, ended by a newline
  std::vector<std::string> names;  // the Secrets in it, in order
  std::vector<size_t> dataBytes;   // the bytes of each one's data (see kSecretDataLimit)
};

// The Secrets (apiVersion v1, kind Secret, type Opaque) of a result, their
// values in `data`, base64-encoded, so that a server-side apply owns every
// key and leaves exactly the document's keys (stringData is write-only: an
// apply of it would keep keys that an earlier one wrote).
//
// One account: the Secret `name` with its result fields under their own
// names (see resultFields: the names of the export lines, so that envFrom
// makes them the pod's variables). Several: the array that jsonArray(…)
// writes, cut between accounts into parts of at most `limit` bytes each,
// part i under secretPartKey(i) in the Secret secretPartName(name, i); the
// first also holds kSecretPartsKey. One part is the Secret alone, more
// are the items of one List. Values that are not UTF-8 are written as
// U+FFFD, as -output json writes them, and counted so.
//
// Fails, wrapping ErrSecretTooLarge, when one account's values are larger
// than `limit` or a part's name would be longer than a name can be. With
// `bound`, the uids and the tenant id are not known yet (they are given
// empty) and the messages say "at least".
errors::Result<SecretDocument> secretDocument(std::string_view name, const std::vector<AccountResult>& accounts,
                                              std::string_view password, std::string_view tenantID,
                                              bool bound = false, size_t limit = kSecretDataLimit);

}  // namespace brimwell::cmd
