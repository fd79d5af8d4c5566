// brimwell against misbehaving peers: every failure ends with status 1 and
// one message naming the step, never a crash, a hang or an export line; the
// answers that the service may legitimately give still succeed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/brimwell_run.hpp"

namespace brimwell::cli_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Case {
  const char* name;
  const char* faults;              // POST /_faults body, or empty
  std::vector<std::string> args;   // after the peer arguments; "{closed}" is a dead URL
  int status;
  std::string message;             // the last message: exact, or its start when prefix
  bool prefix = false;
  std::string also_on_stderr = {};
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const char kPollTimeout[] = "[brimwell] poll OTP: OTP not seen within 1s";

const Case kCases[] = {
    // register
    {"register_http_400", R"({"register":{"status":400,"body":"  invite window closed \n"}})", {}, 1,
     "[brimwell] register: HTTP 400: invite window closed"},
    {"register_5xx_html", R"({"register":{"preset":"html","status":502}})", {}, 1,
     "[brimwell] register: HTTP 502: <!DOCTYPE html>", true},
    {"register_wrong_invite", "", {"-invite", "NOPE"}, 1,
     "[brimwell] register: non-success code=102401 message=invalid invite code"},
    {"register_unknown_tenant", "", {"-tenant", "other"}, 1,
     "[brimwell] register: non-success code=102404 message=tenant not found"},
    {"register_non_success", R"({"register":{"preset":"non_success"}})", {}, 1,
     "[brimwell] register: non-success code=100500 message=internal error"},
    {"register_without_code", R"({"register":{"body":"{\"message\":\"maintenance\"}"}})", {}, 1,
     "[brimwell] register: non-success code=0 message=maintenance"},
    {"register_html", R"({"register":{"preset":"html"}})", {}, 1, "[brimwell] register: decode envelope: ", true,
     "(body=<!DOCTYPE html>"},
    {"register_empty_body", R"({"register":{"preset":"empty"}})", {}, 1, "[brimwell] register: decode envelope: ",
     true, "(body=)"},
    {"register_not_json", R"({"register":{"preset":"not_json"}})", {}, 1, "[brimwell] register: decode envelope: ",
     true, "(body=service temporarily unavailable)"},
    {"register_invalid_utf8", R"({"register":{"preset":"invalid_utf8"}})", {}, 1,
     "[brimwell] register: decode envelope: ", true},
    {"register_huge_body", R"({"register":{"preset":"huge"}})", {}, 1, "[brimwell] register: ", true},
    {"register_wrong_types", R"({"register":{"preset":"wrong_types"}})", {}, 1,
     "[brimwell] register: decode register data: ", true},
    {"register_data_missing", R"({"register":{"preset":"data_missing"}})", {}, 1,
     "[brimwell] register: decode register data: ", true},
    // "data": null reads as an empty challenge; nothing was mailed, so the poll gives up.
    {"register_data_null", R"({"register":{"preset":"data_null"}})", {}, 1, kPollTimeout, false,
     "[brimwell] challenge_id= uid=\n"},
    {"register_refused", "", {"-base", "{closed}"}, 1, "[brimwell] register: ", true},
    {"base_not_a_url", "", {"-base", "not a url"}, 1, "[brimwell] register: ", true},
    // mailbox: one that cannot be read ends the run before the registration
    {"mail_never_arrives", R"({"mail":{"drop":true}})", {}, 1, kPollTimeout},
    {"mailbox_500", R"({"search":{"status":500,"body":"oops"}})", {}, 1,
     "[brimwell] mailbox: no answer within 1s: HTTP 500: oops"},
    {"mailbox_not_json", R"({"search":{"preset":"not_json"}})", {}, 1, "[brimwell] mailbox: no answer within 1s: ",
     true},
    {"mailbox_invalid_utf8", R"({"search":{"preset":"invalid_utf8"}})", {}, 1,
     "[brimwell] mailbox: no answer within 1s: ", true},
    {"mailbox_wrong_types", R"({"search":{"preset":"wrong_types"}})", {}, 1,
     "[brimwell] mailbox: no answer within 1s: cannot decode ", true},
    {"mailhog_refused", "", {"-mailhog", "{closed}"}, 1, "[brimwell] mailbox: no answer within 1s: Get ", true},
    {"mailhog_not_a_url", "", {"-mailhog", "not a url"}, 1, "[brimwell] mailbox: no answer within 1s: ", true},
    {"mailbox_api_named_wrongly", "", {"-mailbox-api", "mailpit"}, 1,
     "[brimwell] mailbox: no answer within 1s: HTTP 404", true},
    // the run's deadline ends the mailbox waits when it comes before their own limit
    {"mail_never_arrives_before_the_deadline", R"({"mail":{"drop":true}})", {"-otp-timeout", "60", "-timeout", "2s"},
     1, "[brimwell] poll OTP: OTP not seen before the run's deadline (-timeout 2s)"},
    {"mailbox_500_until_the_deadline", R"({"search":{"status":500,"body":"oops"}})",
     {"-otp-timeout", "60", "-timeout", "1500ms"}, 1,
     "[brimwell] mailbox: no answer before the run's deadline (-timeout 1.5s): HTTP 500: oops"},
    // confirm
    {"confirm_http_500", R"({"confirm":{"status":500,"body":"boom"}})", {}, 1,
     "[brimwell] register/confirm: HTTP 500: boom"},
    {"confirm_non_success", R"({"confirm":{"preset":"non_success"}})", {}, 1,
     "[brimwell] register/confirm: non-success code=100500 message=internal error"},
    {"confirm_html", R"({"confirm":{"preset":"html"}})", {}, 1, "[brimwell] register/confirm: decode envelope: ",
     true},
    {"confirm_wrong_types", R"({"confirm":{"preset":"wrong_types"}})", {}, 1,
     "[brimwell] register/confirm: decode envelope: ", true},
    // answers that are odd but fine
    {"confirm_201_without_data", R"({"confirm":{"status":201,"body":"{\"code\":102000}"}})", {"-otp-timeout", "5"}, 0,
     "[brimwell] registration confirmed; admin uid=k610000000"},
    {"mail_arrives_late", R"({"mail":{"delay_ms":800}})", {"-otp-timeout", "5"}, 0,
     "[brimwell] registration confirmed; admin uid=k610000000"},
    {"mailbox_recovers", R"({"search":{"status":503,"times":2}})", {"-otp-timeout", "5"}, 0,
     "[brimwell] registration confirmed; admin uid=k610000000"},
    {"slow_service", R"({"register":{"delay_ms":300},"confirm":{"delay_ms":300}})", {"-otp-timeout", "5"}, 0,
     "[brimwell] registration confirmed; admin uid=k610000000"},
};

class FailureTest : public ::testing::TestWithParam<Case> {};

TEST_P(FailureTest, EndsWithOneClearMessage) {
  const Case& c = GetParam();
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  if (*c.faults) {
    ASSERT_TRUE(peers.SetFaults(nlohmann::json::parse(c.faults)));
  }
  std::vector<std::string> args = PeerArgs(peers);
  args.insert(args.end(), {"-dry-run", "-otp-timeout", "1"});
  const std::string closed = ClosedURL();
  for (const auto& a : c.args) args.push_back(a == "{closed}" ? closed : a);

  auto started = Clock::now();
  Outcome o = RunBrimwell(args);
  ASSERT_FALSE(o.timed_out) << o.Describe();
  ASSERT_EQ(o.exit_code(), c.status) << o.Describe();
  std::string last = LastMessage(o.err);
  if (c.prefix) {
    EXPECT_THAT(last, StartsWith(c.message)) << o.Describe();
  } else {
    EXPECT_EQ(last, c.message) << o.Describe();
  }
  if (!c.also_on_stderr.empty()) {
    EXPECT_THAT(o.err, HasSubstr(c.also_on_stderr));
  }

  if (c.status == 0) {
    EXPECT_THAT(o.out, StartsWith("export ADMIN_EMAIL=k6-admin@example.test\n"));
  } else {
    EXPECT_EQ(o.out.find("export "), std::string::npos) << "a failed run wrote export lines";
  }
  if (last.rfind("[brimwell] mailbox: ", 0) == 0) {
    EXPECT_EQ(peers.Stats()["register"], 0) << "registered although the mailbox could not be read";
  }
  if (c.args.size() > 2 && c.args[2] == "-timeout") {
    EXPECT_LT(o.ended - started, milliseconds(30000)) << "the run's deadline, not the 60 s limit";
  }
  if (c.message == kPollTimeout) {
    // The poll keeps trying every 300 ms until its own limit, and no longer.
    auto took = o.ended - started;
    EXPECT_GE(took, milliseconds(1000));
    EXPECT_LT(took, milliseconds(15000)) << "the poll's limit, not the run's deadline";
    if (std::string(c.name).rfind("mailbox_", 0) == 0) {
      EXPECT_GE(peers.Stats()["search"], 3);
    }
  }
  ASSERT_TRUE(peers.ClearFaults());
  if (std::string body = peers.NewestBody("k6-admin@example.test"); body.size() > 6) {
    std::string code = body.substr(body.find_first_of("0123456789"), 6);
    EXPECT_EQ(o.err.find(code), std::string::npos) << "the one-time code was written out";
    EXPECT_EQ(o.out.find(code), std::string::npos) << "the one-time code was written out";
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, FailureTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimwell::cli_test
