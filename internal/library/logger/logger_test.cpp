/*
 * Checks the logger at two levels. The format tests call FormatLine with a fixed time and offset,
 * so the whole line is predictable, and parse it back as JSON where only the values matter. The
 * others go through Write or WriteLocked and look at what reaches a sink or the standard streams.
 * Sink and filter are process-wide, so a test that sets one puts the default back before it ends.
 */
#include "internal/library/logger/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/capture.hpp"

namespace brimwell::logger {
namespace {

// 2026-12-20T05:59:28.472Z
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797746368472));

TEST(Logger, LineFormatKeysInOrder) {
  auto where = logger::Caller::Here();
  // 1.25 is exact in binary, so "%.1f" meets a true tie and glibc rounds it to the even digit:
  // 1.2, not 1.3.
  std::string line = FormatLine(Level::kInfo, "mongo(roles) - Find - ok", Millis(1.25), where, kNow, 0);
  std::string caller = "logger/logger_test.cpp:" + std::to_string(where.line);
  EXPECT_EQ(line, "{\"@timestamp\":\"2026-12-20T05:59:28.472Z\",\"caller\":\"" + caller +
                      "\",\"content\":\"mongo(roles) - Find - ok\",\"duration\":\"1.2ms\",\"level\":\"info\"}\n");
}

TEST(Logger, LocalOffsetAndNoDuration) {
  auto where = logger::Caller::Here();
  // The second offset is -19800 seconds: 05:59:28 less 5:30 gives 00:29:28. Timestamp takes the
  // sign off before dividing, so 19800 gives 05 and 30.
  struct Case {
    long offset;
    const char* stamp;
  } cases[] = {{3600, "2026-12-20T06:59:28.472+01:00"},
               {-(5 * 3600 + 30 * 60), "2026-12-20T00:29:28.472-05:30"}};
  for (const auto& c : cases) {
    auto json = nlohmann::json::parse(FormatLine(Level::kStat, "x", std::nullopt, where, kNow, c.offset));
    EXPECT_EQ(json["@timestamp"], c.stamp);
    EXPECT_FALSE(json.contains("duration"));
    EXPECT_EQ(json["level"], "stat");
  }
}

TEST(Logger, ContentIsEscapedNotShortened) {
  std::string content(10000, 'a');
  content += "\"\n\\\x01";
  auto line = FormatLine(Level::kError, content, std::nullopt, logger::Caller::Here(), kNow, 0);
  ASSERT_EQ(line.back(), '\n');
  // The first newline is also the last character, so the one inside the content went out escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(nlohmann::json::parse(line)["content"], content);
  EXPECT_EQ(nlohmann::json::parse(line)["level"], "error");
}

TEST(Logger, LineRunsNothingWhenAShellEvaluatesIt) {
  const std::string content = "uid=$(touch pwned) `touch pwned` \"$(touch pwned)\"";
  auto line = FormatLine(Level::kInfo, content, std::nullopt, logger::Caller::Here(), kNow, 0);
  EXPECT_EQ(line.find('$'), std::string::npos);
  EXPECT_EQ(line.find('`'), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(line)["content"], content);
}

TEST(Logger, SinkReceivesEveryLineUntilReplaced) {
  std::vector<std::pair<Level, std::string>> got;
  Sink collect = [&got](Level level, std::string_view line) { got.emplace_back(level, std::string(line)); };
  // The default is stored as a null sink, which SetSink returns as an empty function, hence false.
  EXPECT_FALSE(SetSink(collect));  // the default was in use
  Info("to the sink");
  Error("also to the sink");
  // `collect` refers to the local `got`, so it must be out of use before this test returns.
  Sink previous = SetSink(nullptr);
  EXPECT_TRUE(previous);
  Stat("to standard output again");

  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, Level::kInfo);
  EXPECT_EQ(nlohmann::json::parse(got[0].second)["content"], "to the sink");
  EXPECT_EQ(got[1].first, Level::kError);
  EXPECT_EQ(got[1].second.back(), '\n');
}

TEST(Logger, StandardErrorFilterCoversStandardErrorOnly) {
  testsupport::OutputCapture capture;
  // The filter runs while the output lock is held, so it must not write through WriteLocked
  // itself.
  SetStandardErrorFilter([](std::string_view bytes) {
    std::string text(bytes);
    // Each search starts again from the front; this ends because the replacement does not contain
    // the searched text.
    for (size_t at = text.find("Sekr3t"); at != std::string::npos; at = text.find("Sekr3t")) text.replace(at, 6, "***");
    return text;
  });
  WriteLocked(STDERR_FILENO, "line Sekr3t\n");
  Error("logged Sekr3t");
  WriteLocked(STDOUT_FILENO, "export ADMIN_PASSWORD=Sekr3t\n");
  Info("info Sekr3t");
  SetStandardErrorFilter({});
  WriteLocked(STDERR_FILENO, "unfiltered Sekr3t\n");
  capture.Stop();

  const std::string errText = capture.Stderr();
  EXPECT_NE(errText.find("line ***\n"), std::string::npos) << errText;
  EXPECT_NE(errText.find("\"content\":\"logged ***\""), std::string::npos) << errText;
  EXPECT_NE(errText.find("unfiltered Sekr3t\n"), std::string::npos) << errText;
  const std::string outText = capture.Stdout();
  EXPECT_NE(outText.find("export ADMIN_PASSWORD=Sekr3t\n"), std::string::npos) << outText;
  EXPECT_NE(outText.find("\"content\":\"info Sekr3t\""), std::string::npos) << outText;
}

// In a child process: keeping the output for one thread lasts to its end.
TEST(LoggerDeathTest, OnceAThreadKeepsTheOutputOtherThreadsWriteNothing) {
  auto ending = [] {
    WriteLocked(STDERR_FILENO, "before the end\n");
    KeepOutputForThisThread();
    std::thread other([] { WriteLocked(STDERR_FILENO, "another thread's line\n"); });
    // Joining first ensures the other thread has made its attempt before the last line is written.
    other.join();
    WriteLocked(STDERR_FILENO, "the last line\n");
    std::_Exit(3);
  };
  // The two lines are matched as one piece, so nothing may stand between them.
  EXPECT_EXIT(ending(), ::testing::ExitedWithCode(3),
              ::testing::AllOf(::testing::HasSubstr("before the end\nthe last line\n"),
                               ::testing::Not(::testing::HasSubstr("another thread"))));
}

TEST(Logger, LevelNames) {
  EXPECT_EQ(LevelName(Level::kInfo), "info");
  EXPECT_EQ(LevelName(Level::kError), "error");
  EXPECT_EQ(LevelName(Level::kSlow), "slow");
  EXPECT_EQ(LevelName(Level::kStat), "stat");
}

}  // namespace
}  // namespace brimwell::logger
