#include "internal/library/httpclient/httpclient.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/library/curl/handle.hpp"
#include "internal/library/format/format.hpp"
#include "internal/library/text/text.hpp"

namespace brimwell::httpclient {
namespace {

constexpr long kMaxRedirects = 10;

// An HTTP token (RFC 9110 tchar+).
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "POST" -> "Post": how errors name the request's method.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = text::LowerASCII(op[i]);
  return op;
}

errors::Error RequestError(const Request& req, std::string_view detail) {
  // libcurl may quote what the peer sent (a status line, a header).
  return format::Errorf("%s %q: %s", OpName(req.method), req.url, format::Printable(detail));
}

errors::Error RequestError(const Request& req, const errors::Error& cause) {
  return format::Errorf("%s %q: %w", OpName(req.method), req.url, cause);
}

// Marks the failure of a transfer that had sent some of its request and got
// no answer it could use.
struct SentUnanswered : errors::Detail {};

// What one transfer collects through libcurl's callbacks.
struct Transfer {
  const context::Context* ctx = nullptr;
  size_t cap = kMaxBodyBytes;
  std::string body;
  bool tooLarge = false;
  // The head of the response that is being read, and whether it was the
  // final one (not an interim 1xx, not a redirect that will be followed).
  long status = 0;
  bool hasLocation = false;
  bool finalHeadSeen = false;
  // The URL being fetched, to resolve and judge a redirect's target, and the
  // refusal of a redirect to another origin.
  std::string url;
  std::string refused;
  // The header fields of the head being read.
  std::vector<std::pair<std::string, std::string>> headers;
};

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK) return {};
  return curl::Text(raw).get();
}

// "scheme://host:port" of `u`, the port filled in from the scheme.
std::string OriginOf(CURLU* u) {
  return text::ToLower(UrlPart(u, CURLUPART_SCHEME)) + "://" + text::ToLower(UrlPart(u, CURLUPART_HOST)) + ":" +
         UrlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// `location` resolved against `base` as libcurl resolves it when it follows
// the redirect; empty when it cannot be resolved.
std::string ResolveRedirect(const std::string& base, const std::string& location, std::string* baseOrigin,
                            std::string* targetOrigin) {
  curl::UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  *baseOrigin = OriginOf(u.get());
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  *targetOrigin = OriginOf(u.get());
  return UrlPart(u.get(), CURLUPART_URL);
}

// Judges the Location of an answer that libcurl is about to follow: within
// the request's origin it goes ahead (and becomes the URL being fetched);
// to another origin it is refused, so that nothing of the request (a POST
// body with a password) is sent there. Returns false to stop the transfer.
bool AcceptRedirect(Transfer* t, std::string_view headerLine) {
  std::string_view value = headerLine.substr(9);
  value = text::TrimSpace(value, " \t\r\n");
  if (value.empty()) return true;  // libcurl follows no empty Location
  std::string from, to;
  std::string target = ResolveRedirect(t->url, std::string(value), &from, &to);
  if (!target.empty() && from == to) {
    t->url = std::move(target);
    return true;
  }
  t->refused = format::Sprintf("HTTP %d redirect to another origin not followed (Location: %s)", t->status,
                               format::Printable(value));
  return false;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    t->status = 0;
    t->hasLocation = false;
    t->headers.clear();
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        t->status = t->status * 10 + (line[i] - '0');
        if (t->status > 999) break;
      }
    }
  } else if (line.size() > 9 && text::EqualFold(line.substr(0, 9), "location:")) {
    t->hasLocation = true;
    // libcurl follows a Location in any 3xx answer.
    if (t->status >= 300 && t->status < 400 && !AcceptRedirect(t, line)) return 0;  // aborts the transfer
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200 && !(IsFollowedRedirect(t->status) && t->hasLocation)) t->finalHeadSeen = true;
  }
  if (const size_t colon = line.find(':'); colon != std::string_view::npos && line.substr(0, 5) != "HTTP/") {
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(text::TrimSpace(line.substr(colon + 1))));
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->cap - t->body.size()) {
    // The head stays for the error; the rest is not kept.
    const size_t keep = std::min(t->cap, kKeptHeadBytes);
    if (t->body.size() < keep) t->body.append(data, std::min(n, keep - t->body.size()));
    if (t->body.size() > keep) t->body.resize(keep);
    t->tooLarge = true;
    return 0;  // makes libcurl abort the transfer
  }
  t->body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Err() ? 1 : 0;
}

// CURLOPT_TIMEOUT_MS for the time left, rounded up so that libcurl never
// gives up before the deadline has really passed.
long TimeoutMillis(std::chrono::steady_clock::duration remaining) {
  using std::chrono::milliseconds;
  auto ms = std::chrono::ceil<milliseconds>(remaining).count();
  return static_cast<long>(std::clamp<decltype(ms)>(ms, 1, LONG_MAX));
}

// The value of the first of `names` that is set and not empty.
std::string FirstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

// True for "localhost" and names under it, and for loopback addresses
// (127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6).
bool IsLoopbackHost(std::string host) {
  host = text::ToLower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    host = host.substr(0, host.find('%'));  // zone id
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  return ProxyEnv{FirstEnv({"http_proxy", "HTTP_PROXY"}), FirstEnv({"https_proxy", "HTTPS_PROXY"}),
                  FirstEnv({"all_proxy", "ALL_PROXY"}), FirstEnv({"no_proxy", "NO_PROXY"})};
}

std::string ProxyFor(const std::string& url, const ProxyEnv& env) {
  curl::UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  if (IsLoopbackHost(UrlPart(u.get(), CURLUPART_HOST))) return {};
  const std::string scheme = text::ToLower(UrlPart(u.get(), CURLUPART_SCHEME));
  const std::string& own = scheme == "https" ? env.https : env.http;
  return own.empty() ? env.all : own;
}

void Request::SetHeader(std::string name, std::string value) {
  for (auto& h : headers) {
    if (text::EqualFold(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

errors::Result<Request> NewRequest(const context::Context& ctx, std::string method, std::string url,
                                   std::string body) {
  if (!IsToken(method)) return format::Errorf("invalid method %q", method);
  curl::UrlHandle parsed(curl_url());
  if (!parsed) return errors::New("out of memory");
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return format::Errorf("parse %q: %s", url, curl_url_strerror(rc));
  const std::string scheme = UrlPart(parsed.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return format::Errorf("%s %q: unsupported protocol scheme %q", OpName(method), url, scheme);
  }
  return Request{ctx, std::move(method), std::move(url), std::move(body), {}};
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::EqualFold(key, name)) return value;
  }
  return {};
}

// A transfer handle with its own error buffer; one request uses it at a time.
struct Client::Transport {
  curl::EasyHandle easy{curl_easy_init()};
  char errbuf[CURL_ERROR_SIZE];
};

struct Client::Impl {
  ProxyEnv proxies = ProxyEnv::FromEnvironment();
  // What the transfer handles share, with one lock per kind of data.
  CURLSH* share = nullptr;
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  // Handles not in use; a request takes one (or makes one) and gives it back.
  std::mutex idleMu;
  std::vector<std::unique_ptr<Transport>> idle;

  std::unique_ptr<Transport> Take() {
    {
      std::lock_guard<std::mutex> hold(idleMu);
      if (!idle.empty()) {
        std::unique_ptr<Transport> t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    return std::make_unique<Transport>();
  }
  void Give(std::unique_ptr<Transport> t) {
    std::lock_guard<std::mutex> hold(idleMu);
    idle.push_back(std::move(t));
  }
};

namespace {

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client::Impl*>(user)->shareLocks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) { static_cast<Client::Impl*>(user)->shareLocks[data].unlock(); }

}  // namespace

Client::Client() : impl_(new Impl) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  impl_->share = curl_share_init();
  if (impl_->share != nullptr) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, LockShare);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client& Client::Shared() {
  static Client* client = new Client;
  return *client;
}

bool MayHaveArrived(const errors::Error& err) { return errors::As<SentUnanswered>(err) != nullptr; }

errors::Result<Response> Client::Do(const Request& req) {
  if (errors::Error err = req.ctx.Err()) return RequestError(req, err);
  std::unique_ptr<Transport> transport = impl_->Take();
  auto result = Perform(*transport, req);
  impl_->Give(std::move(transport));
  return result;
}

namespace {

// The options of every transfer: where it goes, by which proxy, its
// callbacks into `t`, and the time left of the request's context.
void SetTransferOptions(CURL* easy, Transfer& t, const Request& req, const std::string& proxy,
                        const std::string& noProxy) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, kMaxKeptConnections);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  if (!noProxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  if (auto remaining = req.ctx.Remaining()) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, TimeoutMillis(*remaining));
}

// The request's method and body; a body goes with any method but a bare GET
// and HEAD.
void SetMethod(CURL* easy, const Request& req) {
  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  if (req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.method == "POST" || !req.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
}

// The request's header fields into `headers`: no "Expect: 100-continue"
// round trip, and no form content type that the caller did not ask for.
// False when memory ran out.
bool AppendHeaders(curl::HeaderList& headers, const Request& req) {
  bool complete = curl::Append(headers, "Expect:");
  bool hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    hasContentType = hasContentType || text::EqualFold(name, "Content-Type");
    complete = complete && curl::Append(headers, (name + ": " + value).c_str());
  }
  if (!hasContentType) complete = complete && curl::Append(headers, "Content-Type:");
  return complete;
}

// The failure of a transfer whose body went over the cap: the server got the
// request, and the error keeps the answer's status and head.
errors::Error BodyOverCap(const Request& req, Transfer& t) {
  auto big = std::make_shared<BodyTooLarge>();
  big->cap = t.cap;
  big->status = t.status;
  big->head = std::move(t.body);
  big->head.shrink_to_fit();
  errors::Error err = RequestError(req, format::Sprintf("response body exceeds %d bytes (HTTP %d)", t.cap, t.status));
  return errors::Annotate(errors::Annotate(std::move(err), std::make_shared<SentUnanswered>()), std::move(big));
}

// Why the transfer ended with `rc`: the context's own error when it ended
// the transfer, its deadline when libcurl's timeout (set from it) did, else
// libcurl's message.
errors::Error TransferFailure(const Request& req, CURLcode rc, const char* errbuf) {
  if (errors::Error ctxErr = req.ctx.Err()) return RequestError(req, ctxErr);
  if (rc == CURLE_OPERATION_TIMEDOUT && req.ctx.Deadline()) return RequestError(req, context::ErrDeadlineExceeded);
  return RequestError(req, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
}

}  // namespace

errors::Result<Response> Client::Perform(Transport& transport, const Request& req) {
  CURL* easy = transport.easy.get();
  if (easy == nullptr) return RequestError(req, "cannot create a transfer handle");

  curl_easy_reset(easy);
  if (impl_->share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  Transfer t;
  t.ctx = &req.ctx;
  t.cap = req.maxBodyBytes;
  t.url = req.url;
  transport.errbuf[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transport.errbuf);
  // The proxy is chosen here rather than by libcurl, which reads neither
  // HTTP_PROXY nor a loopback exception; an empty one means none. no_proxy
  // is matched by libcurl. A redirect stays within the origin, so within
  // the same choice.
  const std::string proxy = ProxyFor(req.url, impl_->proxies);
  SetTransferOptions(easy, t, req, proxy, impl_->proxies.noProxy);
  SetMethod(easy, req);
  curl::HeaderList headers;
  if (!AppendHeaders(headers, req)) return RequestError(req, "out of memory");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);  // `headers` is freed below

  if (t.tooLarge) return BodyOverCap(req, t);
  if (!t.refused.empty()) return format::Errorf("%s %q: %s", OpName(req.method), req.url, t.refused);
  // A failure after the final head leaves the response as far as it came.
  errors::Error failure;
  if (rc != CURLE_OK) {
    failure = TransferFailure(req, rc, transport.errbuf);
    if (!t.finalHeadSeen) {
      long sent = 0;
      if (curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0) {
        failure = errors::Annotate(std::move(failure), std::make_shared<SentUnanswered>());
      }
      return failure;
    }
  }

  Response resp;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
  if (resp.status == 0) resp.status = t.status;
  resp.body = std::move(t.body);
  resp.headers = std::move(t.headers);
  resp.bodyErr = failure;
  return resp;
}

}  // namespace brimwell::httpclient
