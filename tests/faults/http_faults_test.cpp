// The mailbox poll under a slow mailbox and under the run deadline. The
// outright failures of the registration API and the mailbox (down, 5xx,
// HTML, empty, huge, invalid UTF-8, wrong member types) are in tests/cli.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/faults/fault_run.hpp"

namespace brimwell::fault_test {
namespace {

using cli_test::PeerArgs;
using cli_test::PeersProcess;
using testsupport::Outcome;
using ::testing::IsEmpty;
using ::testing::Not;

struct PollCase {
  const char* name;
  const char* faults;
  // Set once the registration is made, so that the reading of the mailbox
  // before it does not meet them; null for none.
  const char* faults_after_registering;
  const char* otp_timeout;
  int status;
  const char* message;  // the last progress line, or its start
  milliseconds min_took, max_took;
  const char* timeout = nullptr;  // -timeout, when set
};

std::ostream& operator<<(std::ostream& os, const PollCase& c) { return os << c.name; }

const PollCase kPollCases[] = {
    // A slow answer that comes within the limit counts.
    {"slow_mailbox_answer_counts", R"({"search":{"delay_ms":1500}})", nullptr, "30", 0,
     "[brimwell] registration confirmed; admin uid=k610000000", milliseconds(1400), milliseconds(15000)},
    // An attempt gets only what is left of the limit: an answer due after it is not waited
    // for. The reading before the registration meets it first.
    {"slow_mailbox_answer_after_the_limit", R"({"search":{"delay_ms":30000}})", nullptr, "1", 1,
     "[brimwell] mailbox: no answer within 1s: Get ", milliseconds(1000), milliseconds(15000)},
    // Without mail, a slow mailbox ends the poll one attempt and a pause past its limit, no later.
    {"slow_mailbox_without_mail", R"({"mail":{"drop":true}})", R"({"search":{"delay_ms":700}})", "1", 1,
     "[brimwell] poll OTP: OTP not seen within 1s", milliseconds(1000), milliseconds(15000)},
    // The mail would show up after the run's deadline, which comes before the poll's own
    // limit: the deadline ends the poll.
    {"run_deadline_passes_during_poll", R"({"mail":{"delay_ms":6000}})", nullptr, "64", 1,
     "[brimwell] poll OTP: OTP not seen before the run's deadline (-timeout 5s)", milliseconds(5000),
     milliseconds(20000), "5s"},
};

class PollFaultTest : public ::testing::TestWithParam<PollCase> {};

TEST_P(PollFaultTest, EndsWithinItsLimits) {
  const PollCase& c = GetParam();
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  ASSERT_TRUE(peers.SetFaults(nlohmann::json::parse(c.faults)));
  std::vector<std::string> args = PeerArgs(peers);
  args.insert(args.end(), {"-dry-run", "-otp-timeout", c.otp_timeout});
  if (c.timeout != nullptr) args.insert(args.end(), {"-timeout", c.timeout});

  auto started = Clock::now();
  auto run = cli_test::StartBrimwell(args);
  ASSERT_TRUE(run);
  if (c.faults_after_registering != nullptr) {
    EXPECT_TRUE(run->WaitForText(testsupport::Process::kErr, "[brimwell] challenge_id=", milliseconds(20000)));
    EXPECT_TRUE(peers.SetFaults(nlohmann::json::parse(c.faults_after_registering)));
  }
  Outcome o = run->Wait(milliseconds(90000));
  ASSERT_FALSE(o.timed_out) << o.Describe();
  EXPECT_EQ(o.exit_code(), c.status) << o.Describe();
  EXPECT_THAT(ProgressLines(o.err).back(), ::testing::StartsWith(c.message)) << o.Describe();
  auto took = o.ended - started;
  EXPECT_GE(took, c.min_took) << o.Describe();
  EXPECT_LT(took, c.max_took) << o.Describe();
  if (c.status == 0) {
    EXPECT_THAT(ExportLines(o.out), Not(IsEmpty()));
  } else {
    EXPECT_THAT(ExportLines(o.out), IsEmpty());
  }
  if (std::string(c.name) == "run_deadline_passes_during_poll") {
    // About one search per 300 ms until the deadline, none after it.
    const int searches = peers.Stats()["search"];
    EXPECT_GE(searches, 5);
    EXPECT_LE(searches, 5000 / 300 + 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Mailbox, PollFaultTest, ::testing::ValuesIn(kPollCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A success envelope whose "data" nests 100000 arrays deep (200 kB): keeping
// the data for its later decode must not overflow the stack.
TEST(DeepJSONTest, RegisterAnswerNestedTooDeepFailsClearly) {
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  const size_t depth = 30000;  // far deeper than read, and under the cap of an answer
  const std::string body = "{\"code\":102000,\"data\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  ASSERT_TRUE(peers.SetFaults({{"register", {{"body", body}}}}));
  std::vector<std::string> args = PeerArgs(peers);
  args.insert(args.end(), {"-dry-run", "-otp-timeout", "1"});

  Outcome o = cli_test::RunBrimwell(args, {}, milliseconds(30000));
  ASSERT_FALSE(o.timed_out) << o.Describe();
  ASSERT_TRUE(o.exited()) << "ended by signal " << o.term_signal();
  EXPECT_EQ(o.exit_code(), 1);
  EXPECT_EQ(ProgressLines(o.err).back().substr(0, 80),
            std::string("[brimwell] register: decode envelope: JSON nested deeper than 512 levels (body={").substr(0, 80));
}

}  // namespace
}  // namespace brimwell::fault_test
