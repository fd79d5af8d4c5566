// A small HTTP client on libcurl with one process-wide connection cache.
//
// A request carries a context: its deadline is the only time limit of the
// exchange (the client has none of its own) and cancelling it aborts the
// transfer. Errors name the method and URL the way a reader expects them:
//
//   Post "http://127.0.0.1:1/api": Failed to connect to 127.0.0.1 port 1 ...
//   Get "http://x/api": context deadline exceeded
//
// The context's own error is wrapped, so errors::Is(err,
// context::ErrDeadlineExceeded) holds for a request that ran out of time.
// Redirects are followed (at most 10, http and https only). Response bodies
// are read whole into memory up to kMaxBodyBytes. The client prints nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::httpclient {

// The largest response body a request accepts; a longer one fails the request.
inline constexpr size_t kMaxBodyBytes = 16u << 20;

// A request that passed NewRequest's checks.
struct Request {
  context::Context ctx;
  std::string method;
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // Sets a header, replacing an earlier one with the same name.
  void SetHeader(std::string name, std::string value);
};

struct Response {
  long status = 0;
  std::string body;
  // Set when the body broke off after the response head had arrived (the
  // connection dropped, the deadline passed); `body` holds what was read.
  errors::Error bodyErr;
};

// Checks `method` (an HTTP token) and `url` (absolute, scheme http or https,
// with a host) and returns the request. Nothing is sent.
errors::Result<Request> NewRequest(const context::Context& ctx, std::string method, std::string url,
                                   std::string body = {});

// A query-component value with every byte outside the unreserved set
// (letters, digits, "-", ".", "_", "~") percent-encoded.
std::string QueryEscape(std::string_view value);

class Client {
 public:
  // The process-wide client. It lives until the process ends.
  static Client& Shared();

  // Sends `req` and returns the final response after redirects. Fails at once,
  // without sending, when the request's context has already ended. Requests
  // are made one at a time; concurrent callers wait for each other.
  errors::Result<Response> Do(const Request& req);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  Client();
  struct Impl;
  Impl* impl_;  // never freed: the client lives as long as the process
};

}  // namespace brimwell::httpclient
