// RepositoryTest: a fresh database per test, and its settings for the
// repository constructors.
#pragma once

#include "internal/library/context/context.hpp"
#include "internal/library/mongo/option.hpp"
#include "internal/model/member/repository/repository_test_util.hpp"
#include "tests/support/store.hpp"

namespace brimwell::permission::repository {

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

}  // namespace brimwell::permission::repository
