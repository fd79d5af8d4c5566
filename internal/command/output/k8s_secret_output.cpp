#include "internal/command/output/k8s_secret_output.hpp"

#include <nlohmann/json.hpp>

#include "internal/command/output/result_fields.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/text/json.hpp"

namespace brimwell::cmd {
namespace {

constexpr size_t kMaxNameLength = 253;

bool isLowerAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// `value` as the bytes a JSON reader gets back from the document: valid
// UTF-8 stays as it is, anything else becomes U+FFFD as the dump writes it.
std::string asWritten(std::string_view value) {
  const nlohmann::json text = std::string(value);
  return nlohmann::json::parse(text::LenientDump(text)).get<std::string>();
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

SecretDocument secretDocument(std::string_view name, const std::vector<AccountResult>& accounts,
                              std::string_view password, std::string_view tenantID) {
  SecretDocument out;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  auto put = [&](std::string_view key, std::string value) {
    out.dataBytes += value.size();
    data[std::string(key)] = std::move(value);
  };
  if (accounts.size() == 1) {
    for (const ResultField& field : resultFields(accounts[0].email, password, accounts[0].uid, tenantID)) {
      put(field.key, asWritten(field.value));
    }
  } else {
    put(kSecretAccountsKey, jsonArray(accounts, password, tenantID));  // written leniently: valid UTF-8
  }
  nlohmann::ordered_json doc;
  doc["apiVersion"] = "v1";
  doc["kind"] = "Secret";
  doc["metadata"] = {{"name", std::string(name)}};
  doc["type"] = "Opaque";
  doc["stringData"] = std::move(data);
  out.text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  return out;
}

}  // namespace brimwell::cmd
