// Helpers the repository tests of both domains share: a fixture that builds
// the repository under test on a database of the test's own, what the store
// layer logged while test code ran, checks over a table of named calls, typed
// reads of raw stored documents, and an ended context.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/library/clock/clock.hpp"
#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/mongo/document.hpp"
#include "internal/library/mongo/option.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/store.hpp"

namespace brimwell::repotest {

// A fresh database per test, and its settings for the repository constructors.
class RepositoryTest : public testsupport::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    conf = db().Conf();
  }

  mongo::Conf conf;
  context::Context ctx = context::Context::Background();
};

// RepositoryTest with `repo` built by the constructor `New` before each test.
// migrate() runs `Migrate`, the index migration that the implementation
// `Impl` has outside the domain interface.
template <typename Impl, auto New, auto Migrate>
class RepositoryFixture : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    if (HasFatalFailure()) return;
    repo = New({&conf});
  }
  errors::Error migrate() { return (dynamic_cast<Impl&>(*repo).*Migrate)(ctx); }

  decltype(New({})) repo;  // the domain interface, as the constructor hands it out
};

struct LogLine {
  std::string level;
  std::string content;
};

// The store-operation lines written while `f` ran. Every store operation logs
// exactly one line, so an empty result means `f` sent nothing to the store.
template <typename F>
std::vector<LogLine> StoreLogs(F&& f) {
  testsupport::OutputCapture capture;
  f();
  capture.Stop();
  std::vector<LogLine> lines;
  for (const auto& j : testsupport::JSONLines(capture.Stdout() + capture.Stderr())) {
    if (!j.is_object() || !j.contains("content")) continue;
    const std::string content = j["content"].get<std::string>();
    if (content.find("mongo(") != std::string::npos) lines.push_back({j.value("level", ""), content});
  }
  return lines;
}

// A context that has already ended: every store operation fails at once.
inline context::Context Canceled() {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  return ctx;
}

// Repository calls with the names their failures are reported under.
template <typename Signature>
using NamedCalls = std::vector<std::pair<const char*, std::function<Signature>>>;

// Expects that none of `calls` sends a request to the store.
inline void ExpectNoRequests(const NamedCalls<void()>& calls) {
  for (const auto& [name, call] : calls) {
    EXPECT_TRUE(StoreLogs(call).empty()) << name;
  }
}

// Expects each of `calls`, made on a Canceled() context, to return the
// context's error unchanged. Their log lines are swallowed.
inline void ExpectCanceled(const NamedCalls<errors::Error()>& calls) {
  for (const auto& [name, call] : calls) {
    errors::Error err;
    StoreLogs([&err, &call = call] { err = call(); });
    EXPECT_TRUE(errors::Is(err, context::ErrCanceled)) << name << ": " << err.Message();
  }
}

// The readers of raw stored documents (tests/support/store.hpp), under the
// names the repository tests use.
using testsupport::IDOf;
using testsupport::Int64Of;
using testsupport::TextOf;
using clock::NowMillis;

// True when `collection` has an index `name` with the given uniqueness.
inline bool HasIndex(const testsupport::TestDatabase& db, const std::string& collection, const std::string& name,
                     bool unique) {
  for (const auto& [indexName, definition] : db.Indexes(collection)) {
    if (indexName == name) return (definition.find(R"("unique" : true)") != std::string::npos) == unique;
  }
  return false;
}

}  // namespace brimwell::repotest
