/*
 * Builds and walks immutable chains of errors. Each factory ends in a newly allocated node, and
 * copies of a handle share that node, so a sentinel keeps its identity wherever it is passed. Is
 * follows the causes and compares nodes, not text.
 */
#include "internal/library/errors/errors.hpp"

#include <cstdio>
#include <cstdlib>

#include "internal/library/errors/result.hpp"

namespace brimwell::errors {

struct Error::Node {
  std::string message;
  Error cause;
  std::shared_ptr<const Detail> detail;
};

// The static string outlives the call, so the empty error can hand out a reference too.
const std::string& Error::Message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

Error Error::Unwrap() const { return node_ ? node_->cause : Error{}; }

const Detail* Error::detail() const { return node_ ? node_->detail.get() : nullptr; }

Error New(std::string message) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), Error{}, nullptr}));
}

Error Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), std::move(cause), nullptr}));
}

Error WithDetail(std::string message, std::shared_ptr<const Detail> detail) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), Error{}, std::move(detail)}));
}

Error WrapWithDetail(std::string message, Error cause, std::shared_ptr<const Detail> detail) {
  return Error(
      std::make_shared<const Error::Node>(Error::Node{std::move(message), std::move(cause), std::move(detail)}));
}

Error Annotate(Error err, std::shared_ptr<const Detail> detail) {
  // Copied rather than moved: the original node is const and lives on as the cause.
  std::string message = err.Message();
  return WrapWithDetail(std::move(message), std::move(err), std::move(detail));
}

bool Is(const Error& err, const Error& target) {
  // The walk below ends at the empty value without comparing it, so an empty target needs its own
  // answer; Is(Error{}, Error{}) would otherwise be false.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

namespace internal {

void ResultMisuse(const char* what, const Error& err) {
  if (err) {
    std::fprintf(stderr, "brimwell: %s: %s\n", what, err.Message().c_str());
  } else {
    std::fprintf(stderr, "brimwell: %s\n", what);
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal

}  // namespace brimwell::errors
