/*
 * Checks the compressor fallback and the options hook as plain value changes, calling the hook
 * directly on option structs with no client or server involved.
 */
#include "internal/library/mongo/option.hpp"

#include <gtest/gtest.h>

namespace brimwell::mongo {
namespace {

using Strings = std::vector<std::string>;

TEST(DefaultCompressors, Table) {
  // The second row shows that a configured list is not topped up with the defaults, the third that
  // its order is kept.
  const std::pair<Strings, Strings> cases[] = {
      {{}, {"zstd", "snappy"}},
      {{"zlib"}, {"zlib"}},
      {{"snappy", "zstd"}, {"snappy", "zstd"}},
  };
  for (const auto& [configured, want] : cases) {
    Conf c;
    c.Compressors = configured;
    EXPECT_EQ(defaultCompressors(c), want);
  }
}

TEST(InitMongoOptions, SetsOnlyWhatIsConfigured) {
  ClientOptions untouched;
  InitMongoOptions(Conf{})(untouched);
  EXPECT_FALSE(untouched.MaxPoolSize);
  EXPECT_FALSE(untouched.MinPoolSize);
  EXPECT_FALSE(untouched.MaxConnIdleTime);
  EXPECT_EQ(untouched.Compressors, (Strings{"zstd", "snappy"}));
  EXPECT_EQ(untouched.Timeout, std::chrono::seconds(3));

  // A negative idle time must behave like zero, because the hook copies the value only when its
  // count is above 0.
  Conf negativeIdle;
  negativeIdle.MaxConnIdleTime = std::chrono::seconds(-1);
  ClientOptions stillUntouched;
  InitMongoOptions(negativeIdle)(stillUntouched);
  EXPECT_FALSE(stillUntouched.MaxConnIdleTime);

  Conf c;
  c.MaxPoolSize = 20;
  c.MinPoolSize = 2;
  c.MaxConnIdleTime = std::chrono::minutes(1);
  c.Compressors = {"zlib"};
  ClientOptionHook hook = InitMongoOptions(c);
  c.MaxPoolSize = 99;  // the hook holds its own copy
  ClientOptions set;
  hook(set);
  // Still 20, not 99: the later change to c does not reach the hook.
  EXPECT_EQ(set.MaxPoolSize, 20u);
  EXPECT_EQ(set.MinPoolSize, 2u);
  EXPECT_EQ(set.MaxConnIdleTime, std::chrono::minutes(1));
  EXPECT_EQ(set.Compressors, (Strings{"zlib"}));
}

}  // namespace
}  // namespace brimwell::mongo
