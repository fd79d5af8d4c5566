#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "tools/peers/basic_auth.hpp"
#include "tools/peers/faults.hpp"
#include "tools/peers/mailbox.hpp"
#include "tools/peers/options.hpp"
#include "tools/peers/registration.hpp"
#include "tools/peers/tenant_seed.hpp"

namespace brimwell::peers {
namespace {

using nlohmann::json;

std::vector<std::string> Recipients(const json& result) {
  std::vector<std::string> out;
  for (const auto& item : result["items"]) out.push_back(item["Content"]["Headers"]["To"][0]);
  return out;
}

TEST(MailboxTest, SearchByRecipientSubstringNewestFirst) {
  Mailbox box;
  box.Deliver("noreply@varden.test", "k6+admin@example.test", "s", "first");
  box.Deliver("noreply@varden.test", "other@example.test", "s", "second");
  box.Deliver("noreply@varden.test", "k6+admin@example.test", "s", "third");

  struct Case {
    std::string query;
    size_t start, limit;
    size_t total;
    std::vector<std::string> bodies;
  } cases[] = {
      {"k6+admin@example.test", 0, 5, 2, {"third", "first"}},
      {"example.test", 0, 5, 3, {"third", "second", "first"}},
      {"example.test", 1, 1, 3, {"second"}},
      {"example.test", 5, 5, 3, {}},
      // What an unencoded "+" turns into once the query is decoded.
      {"k6 admin@example.test", 0, 5, 0, {}},
      {"", 0, 2, 3, {"third", "second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    json r = json::parse(box.Search("to", c.query, c.start, c.limit));
    EXPECT_EQ(r["total"], c.total);
    EXPECT_EQ(r["count"], c.bodies.size());
    EXPECT_EQ(r["start"], c.start);
    std::vector<std::string> bodies;
    for (const auto& item : r["items"]) bodies.push_back(item["Content"]["Body"]);
    EXPECT_EQ(bodies, c.bodies);
  }
  EXPECT_EQ(box.Search("containing", "first", 0, 5), "");
}

TEST(MailboxTest, ItemShape) {
  Mailbox box;
  box.Deliver("noreply@varden.test", "k6+admin@example.test", "Code", "Your verification code is 482913.");
  std::string text = box.Search("to", "k6", 0, 5);
  // Top-level member order of the catcher's answer.
  EXPECT_EQ(text.rfind(R"({"total":1,"count":1,"start":0,"items":[{"ID":")", 0), 0u) << text;
  json item = json::parse(text)["items"][0];
  EXPECT_EQ(item["To"][0], (json{{"Relays", nullptr}, {"Mailbox", "k6+admin"}, {"Domain", "example.test"},
                                 {"Params", ""}}));
  EXPECT_EQ(item["From"]["Mailbox"], "noreply");
  EXPECT_EQ(item["Content"]["Body"], "Your verification code is 482913.");
  EXPECT_EQ(Recipients(json::parse(text)), std::vector<std::string>{"k6+admin@example.test"});
  EXPECT_TRUE(item["ID"].get<std::string>().ends_with("@mailhog.example"));
  EXPECT_EQ(item["Created"].get<std::string>().size(), std::string("2026-12-20T05:39:28.472993414Z").size());
  EXPECT_EQ(item["Content"]["Size"], item["Raw"]["Data"].get<std::string>().size());
}

TEST(MailboxTest, EncodedMailsInTheCatchersShape) {
  const std::string text = "您的 Varden 驗證碼是 482913。";
  Mailbox box;
  box.Deliver("noreply@varden.test", "b64@example.test", "Code", text, {}, MailEncoding::kBase64);
  box.Deliver("noreply@varden.test", "qp@example.test", "Code", text, {}, MailEncoding::kQuotedPrintable);
  box.Deliver("noreply@varden.test", "multi@example.test", "Code", text, {}, MailEncoding::kMultipart);
  auto item = [&](const char* to) { return json::parse(box.Search("to", to, 0, 5))["items"][0]; };

  json b64 = item("b64");
  EXPECT_EQ(b64["Content"]["Headers"]["Content-Transfer-Encoding"], json{"base64"});
  EXPECT_EQ(b64["Content"]["Body"], "5oKo55qEIFZhcmRlbiDpqZforYnnorzmmK8gNDgyOTEz44CC\r\n");
  EXPECT_TRUE(b64["MIME"].is_null());

  json qp = item("qp");
  EXPECT_EQ(qp["Content"]["Headers"]["Content-Transfer-Encoding"], json{"quoted-printable"});
  EXPECT_EQ(qp["Content"]["Body"],
            "=E6=82=A8=E7=9A=84 Varden =E9=A9=97=E8=AD=89=E7=A2=BC=E6=98=AF 482=\r\n913=E3=80=82");

  json multi = item("multi");
  const json& parts = multi["MIME"]["Parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["Headers"]["Content-Transfer-Encoding"], json{"quoted-printable"});
  EXPECT_EQ(parts[0]["Body"], qp["Content"]["Body"]);
  EXPECT_EQ(parts[1]["Headers"]["Content-Type"], json{"text/html; charset=\"utf-8\""});
  EXPECT_EQ(parts[2], (json{{"Headers", json::object()}, {"Body", "--"}, {"Size", 2}, {"MIME", nullptr}}));
  for (const json& m : {b64, qp, multi}) {
    EXPECT_EQ(m["Content"]["Body"].get<std::string>().find("482913"), std::string::npos) << m.dump();
    EXPECT_EQ(m["Content"]["Size"], m["Raw"]["Data"].get<std::string>().size());
  }
}

TEST(MailboxTest, DelayedMailStaysHiddenUntilDue) {
  using Clock = std::chrono::steady_clock;
  Mailbox box;
  const auto delivered = Clock::now();
  box.Deliver("a@b", "late@example.test", "s", "body", std::chrono::seconds(2));
  EXPECT_EQ(json::parse(box.Search("to", "late", 0, 5))["total"], 0);
  // Shown once due, and not before.
  while (json::parse(box.Search("to", "late", 0, 5))["total"] == 0 && Clock::now() - delivered < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(Clock::now() - delivered, std::chrono::seconds(2));
  EXPECT_EQ(json::parse(box.Search("to", "late", 0, 5))["total"], 1);
}

class RegistrationTest : public ::testing::Test {
 protected:
  Mailbox box_;
  Registration reg_{{"k6-tenant", "R4VASTON", "k6", "{prefix}-{n}"}, box_};

  static std::string Body(json j) { return j.dump(); }
  static json Good() {
    return {{"email", "k6+admin@example.test"}, {"password", "pw"}, {"invite_code", "R4VASTON"},
            {"tenant_slug", "k6-tenant"}};
  }
  // The code of the newest mail.
  std::string MailedCode() {
    json r = json::parse(box_.Search("to", "", 0, 1));
    std::string body = r["items"][0]["Content"]["Body"];
    return body.substr(body.size() - 7, 6);
  }
};

TEST_F(RegistrationTest, RefusesBadRegistrations) {
  auto with = [](const char* key, json value) {
    json j = Good();
    if (value.is_discarded()) {
      j.erase(key);
    } else {
      j[key] = value;
    }
    return j.dump();
  };
  struct Case {
    std::string name, body;
    int status;
    int64_t code;
  } cases[] = {
      {"not json", "{email", 400, kCodeBadBody},
      {"array", "[]", 400, kCodeBadBody},
      {"no email", with("email", json(json::value_t::discarded)), 400, kCodeBadField},
      {"email number", with("email", 5), 400, kCodeBadField},
      {"password null", with("password", nullptr), 400, kCodeBadField},
      {"empty password", with("password", ""), 400, kCodeBadField},
      {"wrong invite", with("invite_code", "NOPE"), 200, kCodeBadInvite},
      {"wrong tenant", with("tenant_slug", "other"), 200, kCodeUnknownTenant},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = reg_.Register(c.body, true, {});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body)["code"], c.code);
  }
  EXPECT_EQ(box_.Size(), 0u);
  EXPECT_EQ(reg_.registered(), 0);
}

TEST_F(RegistrationTest, RegisterMailsCodeAndConfirmChecksIt) {
  Reply r = reg_.Register(Body(Good()), true, {});
  ASSERT_EQ(r.status, 200);
  json env = json::parse(r.body);
  EXPECT_EQ(r.body.rfind(R"({"code":102000,"message":"ok","data":{"challenge_id":")", 0), 0u) << r.body;
  EXPECT_EQ(env["data"]["uid"], "k6-10000000");
  EXPECT_EQ(env["data"]["expires_in"], 600);
  std::string challenge = env["data"]["challenge_id"];
  std::string code = MailedCode();
  ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;

  std::string wrong = code == "000000" ? "000001" : "000000";
  struct Case {
    std::string name;
    json body;
    int status;
    int64_t code;
  } cases[] = {
      {"not json", nullptr, 400, kCodeBadBody},
      {"no code", {{"challenge_id", challenge}, {"tenant_slug", "k6-tenant"}}, 400, kCodeBadField},
      {"wrong tenant", {{"challenge_id", challenge}, {"code", code}, {"tenant_slug", "x"}}, 200, kCodeUnknownTenant},
      {"unknown challenge", {{"challenge_id", "ch_x"}, {"code", code}, {"tenant_slug", "k6-tenant"}}, 200,
       kCodeNoChallenge},
      {"wrong code", {{"challenge_id", challenge}, {"code", wrong}, {"tenant_slug", "k6-tenant"}}, 200,
       kCodeWrongCode},
      {"right code", {{"challenge_id", challenge}, {"code", code}, {"tenant_slug", "k6-tenant"}}, 200, kCodeOK},
      {"used twice", {{"challenge_id", challenge}, {"code", code}, {"tenant_slug", "k6-tenant"}}, 200,
       kCodeNoChallenge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply cr = reg_.Confirm(c.body.is_null() ? "nope" : c.body.dump());
    EXPECT_EQ(cr.status, c.status);
    EXPECT_EQ(json::parse(cr.body)["code"], c.code);
  }
  EXPECT_EQ(reg_.confirmed(), 1);

  Reply second = reg_.Register(Body(Good()), /*deliver=*/false, {});
  EXPECT_EQ(json::parse(second.body)["data"]["uid"], "k6-10000001");
  EXPECT_EQ(box_.Size(), 1u);
}

TEST_F(RegistrationTest, MailsOtherAddressesFirstWithCodesOfTheirOwn) {
  const std::string email = Good()["email"];
  Reply r = reg_.Register(Body(Good()), true, {}, MailEncoding::kPlain, {"x" + email, email});
  ASSERT_EQ(r.status, 200);
  json found = json::parse(box_.Search("to", email, 0, 5));
  ASSERT_EQ(found["total"], 3);
  // Newest first: the registration's own mail, then the others.
  EXPECT_EQ(Recipients(found), (std::vector<std::string>{email, email, "x" + email}));
  std::set<std::string> codes;
  for (const auto& item : found["items"]) codes.insert(item["Content"]["Body"].get<std::string>());
  EXPECT_EQ(codes.size(), 3u) << "each mail carries a code of its own";
}

TEST_F(RegistrationTest, ALargeMailGoesJustBeforeTheCodesWhenAsked) {
  const std::string email = Good()["email"];
  ASSERT_EQ(reg_.Register(Body(Good()), true, {}, MailEncoding::kPlain, {}, false, {}, 1000).status, 200);
  json found = json::parse(box_.Search("to", email, 0, 5));
  ASSERT_EQ(found["total"], 2);
  // Newest first: the code's mail, then the large one.
  EXPECT_NE(found["items"][0]["Content"]["Body"].get<std::string>().find("verification code"), std::string::npos);
  EXPECT_GE(found["items"][1]["Content"]["Body"].get<std::string>().size(), 1000u);
}

// The fault switches of a service that holds each address once and of an
// address whose first mail is lost, as the server applies them.
TEST_F(RegistrationTest, OncePerAddressRefusesARepeatAndTheFirstMailCanBeDropped) {
  FaultTable table;
  ASSERT_FALSE(table.Set(R"({"register":{"once_per_address":true},"mail":{"drop_first":["k6+admin@example.test"]}})"));
  auto drop = [first = table.Take(Endpoint::kMail)->drop_first](const std::string& to) { return first->Drop(to); };
  const bool once = table.Take(Endpoint::kRegister)->once_per_address;
  EXPECT_EQ(table.Take(Endpoint::kMail)->drop_first, table.Take(Endpoint::kMail)->drop_first) << "one list for all";

  json other = Good();
  other["email"] = "k6+2@example.test";
  EXPECT_EQ(reg_.Register(Body(Good()), true, {}, MailEncoding::kPlain, {}, once, drop).status, 200);
  EXPECT_EQ(box_.Size(), 0u) << "the first mail to the address is dropped";
  Reply again = reg_.Register(Body(Good()), true, {}, MailEncoding::kPlain, {}, once, drop);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json::parse(again.body)["code"], kCodeDuplicateMember);
  EXPECT_EQ(reg_.Register(Body(other), true, {}, MailEncoding::kPlain, {}, once, drop).status, 200);
  EXPECT_EQ(box_.Size(), 1u);
  EXPECT_EQ(reg_.Register(Body(Good()), true, {}).status, 200) << "without the switch the address goes again";
  EXPECT_EQ(box_.Size(), 2u) << "and only its first mail was dropped";
  EXPECT_EQ(reg_.registered(), 3);

  for (const char* bad : {R"({"register":{"drop_first":["a"]}})", R"({"mail":{"once_per_address":true}})",
                          R"({"mail":{"drop_first":"a"}})", R"({"register":{"once_per_address":1}})",
                          R"({"register":{"large_first":10}})", R"({"mail":{"large_first":"x"}})"}) {
    EXPECT_TRUE(table.Set(bad)) << bad;
  }
}

TEST(MailboxTest, DeletesOneMessageByID) {
  Mailbox box;
  box.Deliver("noreply@varden.test", "k6@example.test", "s", "first");
  box.Deliver("noreply@varden.test", "k6@example.test", "s", "second");
  json found = json::parse(box.Search("to", "k6@", 0, 5));
  const std::string id = found["items"][0]["ID"];
  EXPECT_TRUE(box.Delete(id));
  EXPECT_FALSE(box.Delete(id));
  found = json::parse(box.Search("to", "k6@", 0, 5));
  ASSERT_EQ(found["total"], 1);
  EXPECT_EQ(found["items"][0]["Content"]["Body"], "first");
}

TEST(BasicAuthTest, AllowsTheUsersOfTheFileWithTheirPasswords) {
  auto hash = HashPassword("right pw");
  ASSERT_TRUE(hash.ok()) << hash.error().Message();
  EXPECT_EQ(hash->rfind("$2b$", 0), 0u) << *hash;
  EXPECT_TRUE(CheckPassword("right pw", *hash));
  EXPECT_FALSE(CheckPassword("wrong pw", *hash));

  const std::string path = ::testing::TempDir() + "/peers-auth-file";
  std::ofstream(path) << "k6:" << *hash << "\r\n\nother:" << *hash << "\n";
  auto auth = BasicAuth::FromFile(path);
  ASSERT_TRUE(auth.ok()) << auth.error().Message();
  const struct {
    std::string header;
    bool allowed;
  } cases[] = {
      {"Basic azY6cmlnaHQgcHc=", true},    // k6:right pw
      {"Basic azY6cmlnaHQgcHc=", true},    // again, from what was checked
      {"Basic b3RoZXI6cmlnaHQgcHc=", true}, // other:right pw
      {"Basic azY6d3JvbmcgcHc=", false},   // k6:wrong pw
      {"Basic bm9ib2R5OnJpZ2h0IHB3", false}, // nobody:right pw
      {"Bearer azY6cmlnaHQgcHc=", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth->Allows(c.header), c.allowed) << c.header;
  std::remove(path.c_str());
  EXPECT_FALSE(BasicAuth::FromFile(path).ok());
}

TEST(FaultTableTest, TimesCountsDownAndBadSetsChangeNothing) {
  FaultTable table;
  ASSERT_FALSE(table.Set(R"({"register":{"status":503,"body":"busy","times":2},"mail":{"drop":true}})"));
  for (int i = 0; i < 2; ++i) {
    auto f = table.Take(Endpoint::kRegister);
    ASSERT_TRUE(f && f->reply);
    EXPECT_EQ(f->reply->status, 503);
    EXPECT_EQ(f->reply->body, "busy");
  }
  EXPECT_FALSE(table.Take(Endpoint::kRegister));
  EXPECT_TRUE(table.Take(Endpoint::kMail)->drop);

  for (const char* bad : {"[]", "{\"register\":{\"nope\":1}}", "{\"search\":{\"drop\":true}}",
                          "{\"mail\":{\"status\":500}}", "{\"confirm\":{\"preset\":\"odd\"}}",
                          "{\"confirm\":{\"status\":\"500\"}}", "{\"confirm\":{\"body_hex\":\"abc\"}}",
                          "{\"register\":{\"preset\":\"huge\",\"size\":-1}}", "{x"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(table.Set(bad));
  }
  EXPECT_TRUE(table.Take(Endpoint::kMail)) << "a refused set must leave the switches alone";

  ASSERT_FALSE(table.Set(R"({"confirm":{"body_hex":"7b ff fe 7d"},"mail":null})"));
  EXPECT_EQ(table.Take(Endpoint::kConfirm)->reply->body, "{\xff\xfe}");
  EXPECT_FALSE(table.Take(Endpoint::kMail));
  table.Clear();
  EXPECT_FALSE(table.Take(Endpoint::kConfirm));
}

TEST(FaultTableTest, PresetsAreWhatTheirNamesSay) {
  auto parses = [](const std::string& s) { return !json::parse(s, nullptr, false).is_discarded(); };
  for (Endpoint e : {Endpoint::kRegister, Endpoint::kConfirm, Endpoint::kSearch}) {
    SCOPED_TRACE(std::string(EndpointName(e)));
    EXPECT_FALSE(parses(*PresetBody(e, "html", 0)));
    EXPECT_FALSE(parses(*PresetBody(e, "not_json", 0)));
    EXPECT_FALSE(parses(*PresetBody(e, "invalid_utf8", 0)));
    EXPECT_TRUE(parses(*PresetBody(e, "wrong_types", 0)));
    std::string huge = *PresetBody(e, "huge", 1 << 20);
    EXPECT_EQ(huge.size(), 1u << 20);
    EXPECT_TRUE(parses(huge));
  }
  EXPECT_FALSE(json::parse(*PresetBody(Endpoint::kRegister, "data_missing", 0)).contains("data"));
  EXPECT_TRUE(json::parse(*PresetBody(Endpoint::kRegister, "data_null", 0))["data"].is_null());
}

// A padded answer is exactly as long as asked and reads as before: the
// envelope's code and data, the page's count and the code mail's recipient
// and code.
TEST(FaultTableTest, PaddedAnswersHaveTheSizeAskedAndReadAsBefore) {
  Mailbox box;
  box.Deliver("noreply@varden.test", "k6@example.test", "Code", "Your verification code is 482913.");
  const std::string page = box.Search("to", "k6@example.test", 0, 5);
  const std::string envelope = R"({"code":102000,"message":"ok","data":{"uid":"k6"}})";
  for (size_t size : {size_t{1000}, size_t{1001}, size_t{1002}, size_t{200000}}) {
    SCOPED_TRACE(size);
    const std::string padded = PadAnswer(Endpoint::kRegister, envelope, size);
    EXPECT_EQ(padded.size(), size);
    const json e = json::parse(padded);
    EXPECT_EQ(e["code"], 102000);
    EXPECT_EQ(e["data"]["uid"], "k6");

    const std::string search = PadAnswer(Endpoint::kSearch, page, size);
    EXPECT_EQ(search.size(), size);
    const json p = json::parse(search);
    ASSERT_EQ(p["items"].size(), 1u);
    const json& item = p["items"][0];
    EXPECT_EQ(item["To"].back()["Mailbox"], "k6");
    EXPECT_EQ(item["Content"]["Body"].get<std::string>().rfind("Your verification code is 482913.", 0), 0u);
  }
  EXPECT_EQ(PadAnswer(Endpoint::kSearch, page, 10), page) << "longer already";
}

TEST(OptionsTest, ParsesBothFormsAndRejectsMistakes) {
  auto opts = ParseOptions({"--api-port", "8888", "--mail-port=8025", "--uid-template", "a b\n{n}"});
  ASSERT_TRUE(opts.ok()) << opts.error().Message();
  EXPECT_EQ(opts->api_port, 8888);
  EXPECT_EQ(opts->mail_port, 8025);
  EXPECT_EQ(opts->uid_template, "a b\n{n}");
  EXPECT_EQ(opts->tenant_slug, "k6-tenant");
  EXPECT_EQ(opts->invite_code, "R4VASTON");
  EXPECT_TRUE(ParseOptions({"--help"})->help);

  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--api-port", "x"}, {"--api-port", "70000"}, {"--mail-port=-1"}, {"--mail-port"}, {"--nope", "1"}, {"word"},
           {"--mongo-uri", "mongodb://h"}}) {
    SCOPED_TRACE(bad[0]);
    EXPECT_FALSE(ParseOptions(bad).ok());
  }
}

TEST(TenantSeedTest, TenantIDIsStablePerSlugAndNotTheSlug) {
  EXPECT_EQ(TenantIDForSlug("k6-tenant"), TenantIDForSlug("k6-tenant"));
  EXPECT_NE(TenantIDForSlug("k6-tenant"), TenantIDForSlug("k6-tenant2"));
  EXPECT_EQ(TenantIDForSlug("k6-tenant").size(), 15u);
  EXPECT_EQ(TenantIDForSlug("k6-tenant").rfind("tn_", 0), 0u);
}

// Key names of a stored document, in order.
std::vector<std::string> Keys(const bson_t* doc) {
  std::vector<std::string> keys;
  bson_iter_t it;
  bson_iter_init(&it, doc);
  while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it));
  return keys;
}

TEST(TenantSeedTest, UpsertKeepsOneDocumentPerSlug) {
  const char* uri_text = std::getenv("BRIMWELL_TEST_MONGO_URI");
  ASSERT_TRUE(uri_text && *uri_text) << "BRIMWELL_TEST_MONGO_URI names the test server";
  mongoc_init();
  std::string db = "peers_tenant_seed_" + std::to_string(getpid());
  TenantSeed seed{"k6-tenant", "k6 tenant", "k6"};
  auto first = UpsertTenant(uri_text, db, seed);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  seed.name = "renamed";
  auto second = UpsertTenant(uri_text, db, seed);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(*first, *second);

  mongoc_client_t* client = mongoc_client_new(uri_text);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, db.c_str(), "tenants");
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
  const bson_t* doc = nullptr;
  int count = 0;
  while (mongoc_cursor_next(cursor, &doc)) {
    ++count;
    EXPECT_EQ(Keys(doc), (std::vector<std::string>{"_id", "tenant_id", "slug", "name", "uid_prefix", "status",
                                                   "create_at", "update_at"}));
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc, "name"));
    EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "renamed");
    ASSERT_TRUE(bson_iter_init_find(&it, doc, "create_at"));
    EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT64);
  }
  EXPECT_EQ(count, 1);
  mongoc_cursor_destroy(cursor);
  bson_error_t error;
  mongoc_database_t* database = mongoc_client_get_database(client, db.c_str());
  mongoc_database_drop(database, &error);
  mongoc_database_destroy(database);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  mongoc_cleanup();
}

TEST(TenantSeedTest, UnreachableServerFailsClearly) {
  mongoc_init();
  auto id = UpsertTenant("mongodb://user:secret@127.0.0.1:1/?serverSelectionTimeoutMS=200", "db", {"s", "n", "p"});
  mongoc_cleanup();
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().Message().find("cannot reach MongoDB at 127.0.0.1:1"), std::string::npos)
      << id.error().Message();
  EXPECT_EQ(id.error().Message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace brimwell::peers
