// The rights check of -check: the privileges' cover, and what the real
// server answers with and without a login.
#include "internal/command/store_phase/store_rights.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/secure_store.hpp"
#include "tests/support/store.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(MissingRightsTest, APrivilegeCoversWhatItsResourceNames) {
  const std::vector<CollectionRights> needs = {{"tenants", {"find"}}, {"roles", {"find", "insert", "remove"}}};
  const struct {
    const char* name;
    std::vector<mongo::Privilege> privileges;
    std::vector<std::string> missing;
  } cases[] = {
      {"the database", {{"varden", "", false, false, {"find", "insert", "remove"}}}, {}},
      {"every database", {{"", "", false, false, {"find", "insert", "remove"}}}, {}},
      {"any resource", {{"", "", true, false, {"find", "insert", "remove"}}}, {}},
      {"the collections one by one",
       {{"varden", "tenants", false, false, {"find"}}, {"varden", "roles", false, false, {"find", "insert", "remove"}}},
       {}},
      {"read only", {{"varden", "", false, false, {"find", "listCollections"}}}, {"roles: insert, remove"}},
      {"another database", {{"other", "", false, false, {"find", "insert", "remove"}}},
       {"tenants: find", "roles: find, insert, remove"}},
      {"another collection", {{"varden", "users", false, false, {"find"}}}, {"tenants: find", "roles: find, insert, remove"}},
      {"the cluster", {{"", "", false, true, {"find", "insert", "remove"}}}, {"tenants: find", "roles: find, insert, remove"}},
      {"actions added up over privileges",
       {{"varden", "", false, false, {"find"}}, {"", "roles", false, false, {"insert"}}},
       {"roles: remove"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mongo::LoginPrivileges login;
    login.users = {"k6@admin"};
    login.listed = true;
    login.privileges = c.privileges;
    EXPECT_EQ(missingRights(login, "varden", needs), c.missing);
  }
}

context::Context Deadline() { return context::WithTimeout(context::Context::Background(), 30s).first; }

// Without a login there is nothing to check; with one, a server that lists
// the privileges is checked, and one that does not (FerretDB) says so.
TEST(CheckRightsTest, TheServerSaysWhatItCan) {
  std::optional<mongo::Conf> plain = testsupport::ServerConf();
  ASSERT_TRUE(plain);
  plain->Database = "brimwell_rights_check";
  auto open = checkRights(Deadline(), *plain, fullRunRights(true));
  ASSERT_TRUE(open.ok()) << open.error().Message();
  if (plain->User.empty()) {
    EXPECT_EQ(*open, "no login: the server decides the rights");
  }

  std::optional<testsupport::SecureServer> secure = testsupport::LoginServer();
  ASSERT_TRUE(secure);
  mongo::Conf conf;
  conf.Host = secure->host;
  conf.Port = secure->port;
  conf.User = secure->user;
  conf.Password = secure->password;
  conf.AuthSource = secure->authSource;
  conf.Database = "brimwell_rights_check";
  auto login = checkRights(Deadline(), conf, fullRunRights(false));
  ASSERT_TRUE(login.ok()) << login.error().Message();
  EXPECT_THAT(*login, AnyOf(StartsWith("login " + secure->user + "@"),
                            HasSubstr("the server does not list the login's privileges")));

  conf.Password = "wrong";
  auto refused = checkRights(Deadline(), conf, fullRunRights(false));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(), StartsWith("mongo: connection status: "));
}

}  // namespace
}  // namespace brimwell::cmd
