// The result of a run that made several accounts: one JSON array, or CSV
// with a header line, for a load-test script that gives each virtual user an
// account of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brimwell::cmd {

// One account of the result; all share the password and the tenant.
struct AccountResult {
  std::string email;
  std::string uid;
};

// A JSON array of the objects jsonLine writes, one per account in the
// order given: "[", one object a line each followed by "," but the last,
// "]" and a newline.
std::string jsonArray(const std::vector<AccountResult>& accounts, std::string_view password,
                      std::string_view tenantID);

// The header line ADMIN_EMAIL,ADMIN_PASSWORD,ADMIN_UID,ADMIN_TENANT_ID and
// one row per account in the order given (the tenant field empty in a dry
// run); lines end with CR LF, and a field holding a comma, a double quote,
// CR or LF is enclosed in double quotes with each double quote doubled.
std::string csvTable(const std::vector<AccountResult>& accounts, std::string_view password, std::string_view tenantID);

// `field` as one CSV field (see csvTable).
std::string csvField(std::string_view field);

}  // namespace brimwell::cmd
