/*
 * Pins down how errors are told apart, wrapped and searched, and how Result guards its value. The
 * error tests build chains, several of them around one shared sentinel, then ask Is, which looks
 * for a certain error, or As, which looks for a detail type. A match may sit several wraps deep.
 */
#include "internal/library/errors/errors.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/library/errors/result.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::errors {
namespace {

const Error kSentinel = New("thing: not found");

TEST(Errors, IdentityNotMessage) {
  Error copy = kSentinel;
  EXPECT_TRUE(copy == kSentinel);
  // Same text, but New makes a node of its own, so neither == nor Is may match.
  EXPECT_FALSE(New("thing: not found") == kSentinel);
  EXPECT_FALSE(Is(New("thing: not found"), kSentinel));
  EXPECT_FALSE(Error{});
  EXPECT_EQ(Error{}.Message(), "");
}

TEST(Errors, IsSeesThroughAnyNumberOfWraps) {
  Error err = kSentinel;
  // Each pass wraps the previous result, so the last one, i = 4, ends up outermost and its text
  // comes first.
  for (int i = 0; i < 5; ++i) err = format::Errorf("layer %d: %w", i, err);
  EXPECT_TRUE(Is(err, kSentinel));
  EXPECT_EQ(err.Message(), "layer 4: layer 3: layer 2: layer 1: layer 0: thing: not found");
  // %v puts only the text into the message and keeps no cause, so the sentinel is out of reach.
  EXPECT_FALSE(Is(format::Errorf("no wrap: %v", kSentinel), kSentinel));
  EXPECT_TRUE(Is(Error{}, Error{}));
  EXPECT_FALSE(Is(kSentinel, Error{}));
}

struct Codes : Detail {
  explicit Codes(int c) : code(c) {}
  int code;
};

TEST(Errors, DetailIsFoundThroughWraps) {
  Error base = WithDetail("server: E11000", std::make_shared<Codes>(11000));
  Error wrapped = format::Errorf("insert: %w", base);
  ASSERT_NE(As<Codes>(wrapped), nullptr);
  EXPECT_EQ(As<Codes>(wrapped)->code, 11000);
  EXPECT_EQ(As<Codes>(New("plain")), nullptr);
  EXPECT_EQ(As<Codes>(Error{}), nullptr);

  // Both the detail and the cause of an error that has the two.
  Error both =
      format::Errorf("call: %w", WrapWithDetail("socket error: deadline", kSentinel, std::make_shared<Codes>(7)));
  ASSERT_NE(As<Codes>(both), nullptr);
  EXPECT_EQ(As<Codes>(both)->code, 7);
  // The sentinel lies two steps down: the call error, then the socket error that carries the
  // detail, then the cause.
  EXPECT_TRUE(Is(both, kSentinel));
}

TEST(Errors, AnnotateAddsADetailAndKeepsMessageAndIdentity) {
  Error annotated = Annotate(format::Errorf("read: %w", kSentinel), std::make_shared<Codes>(7));
  EXPECT_EQ(annotated.Message(), "read: thing: not found");
  EXPECT_TRUE(Is(annotated, kSentinel));
  ASSERT_NE(As<Codes>(annotated), nullptr);
  EXPECT_EQ(As<Codes>(annotated)->code, 7);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = kSentinel;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error() == kSentinel);
}

// Misuse aborts in every build type, naming the mistake and the error.
TEST(ResultDeathTest, MisuseAbortsWithAMessage) {
  // The threadsafe style starts the test binary anew for each check, so the child does not depend
  // on the state of the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> bad = kSentinel;
  EXPECT_DEATH((void)*bad, "value of a failed Result: thing: not found");
  EXPECT_DEATH((void)bad->size(), "value of a failed Result: thing: not found");
  EXPECT_DEATH((void)std::move(bad).value(), "value of a failed Result: thing: not found");
  EXPECT_DEATH((void)Result<int>{Error{}}, "Result made from the empty error");
}

}  // namespace
}  // namespace brimwell::errors
