#include "internal/command/output/k8s_secret_output.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/command/output/json_output.hpp"
#include "internal/command/output/result_fields.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/text/base64.hpp"
#include "internal/library/text/json.hpp"

namespace brimwell::cmd {
namespace {

constexpr size_t kMaxNameLength = 253;
constexpr std::string_view kAlternative = "-output json has no such limit";

bool isLowerAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// `value` as the bytes a JSON reader gets back from -output json: valid
// UTF-8 stays as it is, anything else becomes U+FFFD as the dump writes it.
std::string asWritten(std::string_view value) {
  const nlohmann::json text = std::string(value);
  return nlohmann::json::parse(text::LenientDump(text)).get<std::string>();
}

using SecretData = std::vector<std::pair<std::string, std::string>>;  // key, value

// One Secret, its values base64-encoded; adds their bytes to `out`.
nlohmann::ordered_json secretObject(std::string_view name, const SecretData& data, SecretDocument& out) {
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  size_t bytes = 0;
  for (const auto& [key, value] : data) {
    bytes += value.size();
    values[key] = text::EncodeBase64(value);
  }
  out.names.emplace_back(name);
  out.dataBytes.push_back(bytes);
  nlohmann::ordered_json secret;
  secret["apiVersion"] = "v1";
  secret["kind"] = "Secret";
  secret["metadata"] = {{"name", std::string(name)}};
  secret["type"] = "Opaque";
  secret["data"] = std::move(values);
  return secret;
}

// The value of kSecretPartsKey for `parts` parts.
std::string partsIndex(size_t parts) {
  nlohmann::json keys = nlohmann::json::array();
  for (size_t i = 0; i < parts; ++i) keys.push_back(secretPartKey(i));
  return keys.dump() + "\n";
}

// "[\n" and "]\n" around a part's lines (see jsonArray).
constexpr size_t kArrayFrame = 4;

// Where the parts of an array end whose lines have the sizes `lines`: one
// past each part's last line. A part's array (the lines, a comma after each
// but the last, and kArrayFrame) takes at most `limit` bytes, the first's
// `reserve` bytes less. `alone` is an account too large for a part by
// itself, when there is one (the cutting then stops). There is always a
// part, empty without lines.
struct Cuts {
  std::vector<size_t> ends;
  size_t alone = std::string::npos;
};

Cuts cutIntoParts(const std::vector<size_t>& lines, size_t limit, size_t reserve) {
  Cuts cuts;
  auto budget = [&] { return cuts.ends.empty() ? limit - std::min(reserve, limit) : limit; };
  size_t size = 0;  // of the open part's array; 0 while none is open
  for (size_t i = 0; i < lines.size(); ++i) {
    if (size != 0 && size + 1 + lines[i] <= budget()) {
      size += 1 + lines[i];
      continue;
    }
    if (size != 0) cuts.ends.push_back(i);
    size = kArrayFrame + lines[i];
    if (size > budget()) {
      cuts.alone = i;
      return cuts;
    }
  }
  if (size != 0 || cuts.ends.empty()) cuts.ends.push_back(lines.size());  // no lines: one empty part
  return cuts;
}

errors::Result<SecretDocument> oneAccount(std::string_view name, const AccountResult& account,
                                          std::string_view password, std::string_view tenantID, bool bound,
                                          size_t limit) {
  SecretData data;
  size_t bytes = 0;
  for (const ResultField& field : resultFields(account.email, password, account.uid, tenantID)) {
    data.emplace_back(field.key, asWritten(field.value));
    bytes += data.back().second.size();
  }
  if (bytes > limit) {
    return format::Errorf("the Secret's data would be %s%d bytes, more than it can hold: %w; %s",
                          bound ? "at least " : "", bytes, ErrSecretTooLarge, kAlternative);
  }
  SecretDocument out;
  out.text = secretObject(name, data, out).dump(2) + "\n";
  return out;
}

errors::Result<SecretDocument> manyAccounts(std::string_view name, const std::vector<AccountResult>& accounts,
                                            std::string_view password, std::string_view tenantID, bool bound,
                                            size_t limit) {
  std::vector<size_t> lines;
  lines.reserve(accounts.size());
  for (const AccountResult& a : accounts) lines.push_back(jsonLine(a.email, password, a.uid, tenantID).size());
  // The index in the first part grows with the number of parts, which can
  // only grow with it: settle on the count that holds its own index.
  size_t parts = 1;
  Cuts cuts = cutIntoParts(lines, limit, partsIndex(parts).size());
  while (cuts.alone == std::string::npos && cuts.ends.size() != parts) {
    parts = cuts.ends.size();
    cuts = cutIntoParts(lines, limit, partsIndex(parts).size());
  }
  if (cuts.alone != std::string::npos) {
    return format::Errorf("the account %s alone takes %s%d bytes of a Secret's data, more than it can hold: %w; %s",
                          accounts[cuts.alone].email, bound ? "at least " : "", kArrayFrame + lines[cuts.alone],
                          ErrSecretTooLarge, kAlternative);
  }
  const std::string last = secretPartName(name, parts - 1);
  if (errors::Error err = checkSecretName(last)) {
    return format::Errorf("the accounts take %s%d Secrets (%w), and the name of the last, \"%s\", is too long: %v; "
                          "a shorter -k8s-secret-name fits",
                          bound ? "at least " : "", parts, ErrSecretTooLarge, last, err);
  }
  SecretDocument out;
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (size_t i = 0, begin = 0; i < parts; begin = cuts.ends[i++]) {
    const std::vector<AccountResult> part(accounts.begin() + begin, accounts.begin() + cuts.ends[i]);
    SecretData data = {{secretPartKey(i), jsonArray(part, password, tenantID)}};  // valid UTF-8
    if (i == 0) data.emplace_back(kSecretPartsKey, partsIndex(parts));
    items.push_back(secretObject(secretPartName(name, i), data, out));
  }
  if (parts == 1) {
    out.text = items[0].dump(2) + "\n";
    return out;
  }
  nlohmann::ordered_json list;
  list["apiVersion"] = "v1";
  list["kind"] = "List";
  list["items"] = std::move(items);
  out.text = list.dump(2) + "\n";
  return out;
}

}  // namespace

const errors::Error ErrSecretTooLarge = errors::New("a Secret holds at most 1048576 bytes (1 MiB) of data");

errors::Error checkSecretName(std::string_view name) {
  if (name.empty()) return errors::New("a Secret's name cannot be empty");
  if (name.size() > kMaxNameLength) {
    return format::Errorf("it is %d characters long, and a Secret's name has at most %d", name.size(),
                          kMaxNameLength);
  }
  for (char c : name) {
    if (!isLowerAlphanumeric(c) && c != '-' && c != '.') {
      return errors::New("a Secret's name holds only lower-case letters, digits, '-' and '.'");
    }
  }
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    if (end == start || !isLowerAlphanumeric(name[start]) || !isLowerAlphanumeric(name[end - 1])) {
      return errors::New("each part of a Secret's name between dots begins and ends with a letter or a digit");
    }
    start = end + 1;
  }
  return {};
}

std::string secretPartName(std::string_view name, size_t index) {
  return index == 0 ? std::string(name) : format::Sprintf("%s-%d", name, index);
}

std::string secretPartKey(size_t index) {
  return index == 0 ? "admins.json" : format::Sprintf("admins-%d.json", index);
}

errors::Result<SecretDocument> secretDocument(std::string_view name, const std::vector<AccountResult>& accounts,
                                              std::string_view password, std::string_view tenantID, bool bound,
                                              size_t limit) {
  auto doc = accounts.size() == 1 ? oneAccount(name, accounts[0], password, tenantID, bound, limit)
                                  : manyAccounts(name, accounts, password, tenantID, bound, limit);
  if (!doc.ok()) return format::Errorf("-output k8s-secret: %w", doc.error());
  return doc;
}

}  // namespace brimwell::cmd
