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
// Redirects are followed within the request's origin only (scheme, host and
// port; at most 10): a redirect to another origin is not followed, nothing is
// sent there, and the request fails with "HTTP %d redirect to another origin
// not followed (Location: %s)". Proxies come from the environment (see
// ProxyFor). Response bodies are read whole into memory up to the request's
// cap (Request::maxBodyBytes); a longer one fails the request, and the error
// carries the answer's status and the first bytes of its body (BodyTooLarge).
// Text from the peer in errors has its control characters escaped. The
// client prints nothing.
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

// The largest response body a request accepts unless it sets a cap of its
// own; a longer one fails the request.
inline constexpr size_t kMaxBodyBytes = 16u << 20;

// How much of a body over the cap its error keeps (at most the cap itself).
inline constexpr size_t kKeptHeadBytes = 64u << 10;

// Carried by the error of a request whose answer had a body over its cap:
// "response body exceeds %d bytes (HTTP %d)".
struct BodyTooLarge final : errors::Detail {
  size_t cap = 0;
  long status = 0;   // the answer's status
  std::string head;  // the body's first bytes, up to kKeptHeadBytes
};

// The most connections the shared cache keeps, those in use included. It is
// above the most requests a run has in flight at once, so that every request
// finds its connection kept; libcurl's own limit (5) would close one on each
// return once six transfers overlap, and every later request would open a
// new connection.
inline constexpr long kMaxKeptConnections = 128;

// A request that passed NewRequest's checks.
struct Request {
  context::Context ctx;
  std::string method;
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The longest response body accepted; a longer one fails the request
  // while it is read, so that no answer holds more than this in memory.
  size_t maxBodyBytes = kMaxBodyBytes;

  // Sets a header, replacing an earlier one with the same name.
  void SetHeader(std::string name, std::string value);
};

struct Response {
  long status = 0;
  std::string body;
  // The header fields of the final answer in the order received, each name
  // as sent and its value without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  // Set when the body broke off after the response head had arrived (the
  // connection dropped, the deadline passed); `body` holds what was read.
  errors::Error bodyErr;

  // The value of the first header field named `name` (in any case); empty
  // when there is none.
  std::string Header(std::string_view name) const;
};

// Checks `method` (an HTTP token) and `url` (absolute, scheme http or https,
// with a host) and returns the request. Nothing is sent.
errors::Result<Request> NewRequest(const context::Context& ctx, std::string method, std::string url,
                                   std::string body = {});

// The proxy settings of the environment: each the first of the lower-case
// and the upper-case variable that is set and not empty.
struct ProxyEnv {
  std::string http;     // http_proxy, HTTP_PROXY
  std::string https;    // https_proxy, HTTPS_PROXY
  std::string all;      // all_proxy, ALL_PROXY
  std::string noProxy;  // no_proxy, NO_PROXY: hosts reached directly, as libcurl matches them
  static ProxyEnv FromEnvironment();
};

// The proxy for a request to `url`, empty for none: nothing for "localhost",
// names under it and loopback addresses; else the proxy of the URL's scheme,
// or the "all" one. no_proxy is applied by the client on top of this.
std::string ProxyFor(const std::string& url, const ProxyEnv& env);

// True when `err`, a failure of Client::Do, came after some of the request
// had been sent and before the head of an answer, or on an answer too large
// to read: the server may have got the request and acted on it. False for failures before anything was sent
// (a name that does not resolve, a refused connection, a context that had
// ended) and for errors that are not the client's.
bool MayHaveArrived(const errors::Error& err);

class Client {
 public:
  // The process-wide client. It lives until the process ends; the proxy
  // settings are read from the environment when it is made.
  static Client& Shared();

  // Sends `req` and returns the final response after redirects. Fails at once,
  // without sending, when the request's context has already ended. Safe to
  // call from several threads at once: each request runs on a transfer
  // handle of its own, and all of them share one cache of open connections
  // (and of name look-ups and TLS sessions).
  errors::Result<Response> Do(const Request& req);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  struct Impl;

 private:
  struct Transport;
  Client();
  errors::Result<Response> Perform(Transport& transport, const Request& req);
  Impl* impl_;  // never freed: the client lives as long as the process
};

}  // namespace brimwell::httpclient
