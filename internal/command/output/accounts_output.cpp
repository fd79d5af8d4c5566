/*
 * Both forms are built by appending one account at a time to a string: the JSON array takes its
 * objects from jsonLine, and the CSV table passes each value through csvField before joining.
 */
#include "internal/command/output/accounts_output.hpp"

#include "internal/command/output/json_output.hpp"

namespace brimwell::cmd {
namespace {

constexpr std::string_view kCSVLineEnd = "\r\n";

}  // namespace

std::string jsonArray(const std::vector<AccountResult>& accounts, std::string_view password,
                      std::string_view tenantID) {
  std::string out = "[\n";
  for (size_t i = 0; i < accounts.size(); ++i) {
    std::string line = jsonLine(accounts[i].email, password, accounts[i].uid, tenantID);
    // jsonLine ends with a newline, so the comma goes in before that last character: "{...}\n"
    // becomes "{...},\n".
    if (i + 1 < accounts.size()) line.insert(line.size() - 1, ",");
    out += line;
  }
  out += "]\n";
  return out;
}

std::string csvField(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string csvTable(const std::vector<AccountResult>& accounts, std::string_view password, std::string_view tenantID) {
  std::string out = "ADMIN_EMAIL,ADMIN_PASSWORD,ADMIN_UID,ADMIN_TENANT_ID";
  out += kCSVLineEnd;
  // Password and tenant are the same in every row, so they are quoted once, before the loop.
  const std::string tail = "," + csvField(password);
  const std::string tenant = "," + csvField(tenantID);
  for (const AccountResult& account : accounts) {
    out += csvField(account.email) + tail + "," + csvField(account.uid) + tenant;
    out += kCSVLineEnd;
  }
  return out;
}

}  // namespace brimwell::cmd
