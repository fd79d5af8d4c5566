#include "internal/library/httpclient/httpclient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>

#include "internal/library/format/format.hpp"

namespace brimwell::httpclient {
namespace {

constexpr long kMaxRedirects = 10;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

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
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

errors::Error RequestError(const Request& req, std::string_view detail) {
  // libcurl may quote what the peer sent (a status line, a header).
  return format::Errorf("%s %q: %s", OpName(req.method), req.url, format::Printable(detail));
}

errors::Error RequestError(const Request& req, const errors::Error& cause) {
  return format::Errorf("%s %q: %w", OpName(req.method), req.url, cause);
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlCharsDeleter {
  void operator()(char* p) const { curl_free(p); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one transfer collects through libcurl's callbacks.
struct Transfer {
  const context::Context* ctx = nullptr;
  std::string body;
  bool tooLarge = false;
  // The head of the response that is being read, and whether it was the
  // final one (not an interim 1xx, not a redirect that will be followed).
  long status = 0;
  bool hasLocation = false;
  bool finalHeadSeen = false;
};

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    t->status = 0;
    t->hasLocation = false;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        t->status = t->status * 10 + (line[i] - '0');
        if (t->status > 999) break;
      }
    }
  } else if (line.size() > 9 && EqualFold(line.substr(0, 9), "location:")) {
    t->hasLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200 && !(IsFollowedRedirect(t->status) && t->hasLocation)) t->finalHeadSeen = true;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > kMaxBodyBytes - t->body.size()) {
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

}  // namespace

void Request::SetHeader(std::string name, std::string value) {
  for (auto& h : headers) {
    if (EqualFold(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

errors::Result<Request> NewRequest(const context::Context& ctx, std::string method, std::string url,
                                   std::string body) {
  if (!IsToken(method)) return format::Errorf("invalid method %q", method);
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed) return errors::New("out of memory");
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return format::Errorf("parse %q: %s", url, curl_url_strerror(rc));
  char* raw = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0);
  std::unique_ptr<char, CurlCharsDeleter> scheme(raw);
  const std::string_view s = scheme ? std::string_view(scheme.get()) : std::string_view();
  if (s != "http" && s != "https") {
    return format::Errorf("%s %q: unsupported protocol scheme %q", OpName(method), url, s);
  }
  return Request{ctx, std::move(method), std::move(url), std::move(body), {}};
}

std::string QueryEscape(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

struct Client::Impl {
  std::mutex mu;
  CURL* easy = nullptr;  // reused for every request so that connections are kept
  char errbuf[CURL_ERROR_SIZE];
};

Client::Client() : impl_(new Impl) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  impl_->easy = curl_easy_init();
}

Client& Client::Shared() {
  static Client* client = new Client;
  return *client;
}

errors::Result<Response> Client::Do(const Request& req) {
  std::lock_guard<std::mutex> hold(impl_->mu);
  if (errors::Error err = req.ctx.Err()) return RequestError(req, err);
  CURL* easy = impl_->easy;
  if (easy == nullptr) return RequestError(req, "cannot create a transfer handle");

  curl_easy_reset(easy);  // keeps the connection cache
  Transfer t;
  t.ctx = &req.ctx;
  impl_->errbuf[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, impl_->errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  if (auto remaining = req.ctx.Remaining()) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, TimeoutMillis(*remaining));

  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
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

  // No "Expect: 100-continue" round trip, and no form content type that the
  // caller did not ask for.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  bool hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    hasContentType = hasContentType || EqualFold(name, "Content-Type");
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);  // `headers` is freed below

  if (t.tooLarge) return RequestError(req, format::Sprintf("response body exceeds %d bytes", kMaxBodyBytes));

  errors::Error failure;
  if (rc != CURLE_OK) {
    if (errors::Error ctxErr = req.ctx.Err()) {
      failure = RequestError(req, ctxErr);
    } else if (rc == CURLE_OPERATION_TIMEDOUT && req.ctx.Deadline()) {
      failure = RequestError(req, context::ErrDeadlineExceeded);
    } else {
      failure = RequestError(req, impl_->errbuf[0] != '\0' ? impl_->errbuf : curl_easy_strerror(rc));
    }
    if (!t.finalHeadSeen) return failure;
  }

  Response resp;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
  if (resp.status == 0) resp.status = t.status;
  resp.body = std::move(t.body);
  resp.bodyErr = failure;
  return resp;
}

}  // namespace brimwell::httpclient
