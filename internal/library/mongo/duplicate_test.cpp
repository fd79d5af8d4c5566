/*
 * Checks IsDuplicateKey against a table of errors built in memory, without a store. Small lambdas
 * each fill one part of a StoreError, and the loop compares the answer for each row with the
 * expected one.
 */
#include "internal/library/mongo/duplicate.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "internal/library/format/format.hpp"
#include "internal/library/mongo/server_error.hpp"

namespace brimwell::mongo {
namespace {

// Attaches the detail the way IsDuplicateKey looks for it; the text "store failure" names no code,
// so a true result can come only from the detail.
errors::Error storeError(std::shared_ptr<StoreError> detail) {
  return errors::WithDetail("store failure", std::move(detail));
}

TEST(IsDuplicateKey, Table) {
  auto command = [](int32_t code, std::string message) {
    auto d = std::make_shared<StoreError>();
    d->Command = ErrorCode{code, std::move(message)};
    return storeError(d);
  };
  auto writeConcern = [](int32_t code) {
    auto d = std::make_shared<StoreError>();
    d->WriteConcern = ErrorCode{code, "write concern"};
    return storeError(d);
  };
  // Takes several codes so that a row can put the duplicate behind another failure: {121, 11000}
  // must be true, which fails if only the first entry is examined.
  auto writeErrors = [](std::vector<int32_t> codes) {
    auto d = std::make_shared<StoreError>();
    for (int32_t code : codes) d->WriteErrors.push_back(ErrorCode{code, "write"});
    return storeError(d);
  };
  const std::pair<errors::Error, bool> cases[] = {
      {command(11000, "E11000 duplicate key error"), true},
      {command(11001, ""), true},
      {command(12582, ""), true},
      {command(16460, "error inserting: E11000 duplicate key"), true},
      {command(16460, "E11000 at the start has no blank before it"), false},
      {command(16460, "some other failure"), false},
      {command(121, "Document failed validation"), false},
      {writeConcern(11000), true},
      {writeConcern(64), false},
      {writeErrors({121, 11000}), true},
      {writeErrors({121}), false},
      {storeError(std::make_shared<StoreError>()), false},
      {errors::New("E11000 duplicate key error, but only as text"), false},
      {errors::Error{}, false},
      {format::Errorf("insert tenant: %w", command(11000, "dup")), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The index names the failing row, counted from 0, since the rows carry no names of their own.
    EXPECT_EQ(IsDuplicateKey(cases[i].first), cases[i].second) << "case " << i;
  }
}

}  // namespace
}  // namespace brimwell::mongo
