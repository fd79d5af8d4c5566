#include "internal/command/console/log.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/library/errors/errors.hpp"

namespace brimwell::cmd {
namespace {

// Runs `write` with standard error going to a pipe and returns what it wrote.
template <typename F>
std::string CaptureStderr(F write) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // From here descriptor 2 is the pipe's only write end, so restoring it below lets the read loop
  // reach end of file. Nothing reads until `write` returns, so its output must fit in the pipe's
  // buffer.
  close(fds[1]);
  write();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

TEST(LogfTest, WritesOnePrefixedLineAndNeverExpandsValues) {
  EXPECT_EQ(CaptureStderr([] { logf("tenant_id=%s", std::string("abc")); }), "[brimwell] tenant_id=abc\n");
  EXPECT_EQ(CaptureStderr([] { logf("uid=%s", "%d%s\n"); }), "[brimwell] uid=%d%s\n\n");
  const errors::Error err = errors::New("boom");
  EXPECT_EQ(CaptureStderr([&] { logf("register: %v", err); }), "[brimwell] register: boom\n");
}

TEST(ExitfTest, WritesTheLineAndEndsWithStatusOne) {
  const errors::Error err = errors::New("HTTP 400: bad invite");
  EXPECT_EXIT(exitf("register: %v", err), ::testing::ExitedWithCode(1),
              "^\\[brimwell\\] register: HTTP 400: bad invite\n$");
}

// The record sees the status and the message, after the line is out and
// before the process ends.
TEST(EndWithTest, RecordsHowTheRunEndedAfterItsLine) {
  auto record = [](int status, std::string_view message) {
    logger::WriteLocked(STDERR_FILENO, format::Sprintf("record: %d <%s>\n", status, message));
  };
  EXPECT_EXIT(endWith(2, "accounts file: a.jsonl: 50% full", record), ::testing::ExitedWithCode(2),
              "^\\[brimwell\\] accounts file: a.jsonl: 50% full\nrecord: 2 <accounts file: a.jsonl: 50% full>\n$");
}

}  // namespace
}  // namespace brimwell::cmd
