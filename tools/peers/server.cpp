#include "tools/peers/server.hpp"

#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/library/format/format.hpp"
#include "internal/library/text/json.hpp"

namespace brimwell::peers {
namespace {

constexpr char kJSON[] = "application/json";
// Enough threads for every connection one run keeps open at once: its
// registrations in flight (at most 64), its mailbox search and text fetches.
// The pool starts them all, so it is not made larger than that.
constexpr size_t kServerThreads = 80;
constexpr size_t kRequestsPerConnection = 100000;

size_t SizeParam(const httplib::Request& req, const char* key, size_t def) {
  if (!req.has_param(key)) return def;
  std::string v = req.get_param_value(key);
  size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() ? n : def;
}

void LogRequest(std::string_view port_name, const httplib::Request& req, const httplib::Response& res) {
  std::fprintf(stderr, "brimwell-peers: %.*s %s %s -> %d\n", static_cast<int>(port_name.size()), port_name.data(),
               req.method.c_str(), req.path.c_str(), res.status);
}

// The body of `reply` for `req`: with an echo, what the request carried
// (its body, or its header fields as "Name: value" lines) in place of each
// "{echo}", JSON-escaped, or as the whole body when the reply has none.
std::string EchoedBody(const CannedReply& reply, const httplib::Request& req) {
  if (reply.echo.empty()) return reply.body;
  std::string echoed;
  if (reply.echo == "request") {
    echoed = req.body;
  } else {
    for (const auto& [name, value] : req.headers) echoed.append(name).append(": ").append(value).append("\n");
  }
  if (reply.body.empty()) return echoed;
  const std::string quoted = text::LenientDump(nlohmann::json(echoed));
  const std::string inside = quoted.substr(1, quoted.size() - 2);
  std::string body = reply.body;
  constexpr std::string_view kMark = "{echo}";
  for (size_t at = body.find(kMark); at != std::string::npos; at = body.find(kMark, at + inside.size())) {
    body.replace(at, kMark.size(), inside);
  }
  return body;
}

}  // namespace

Peers::Peers(const Options& opts)
    : opts_(opts),
      smtp_(opts.smtp_host.empty() ? nullptr : std::make_unique<SMTPSink>(opts.smtp_host, opts.smtp_port)),
      registration_({opts.tenant_slug, opts.invite_code, opts.uid_prefix, opts.uid_template}, Sink()) {
  RouteAPI();
  RouteMail();
}

Peers::~Peers() { Stop(); }

MailSink& Peers::Sink() { return smtp_ ? *smtp_ : static_cast<MailSink&>(mailbox_); }

errors::Error Peers::Bind() {
  if (!opts_.auth_file.empty()) {
    auto auth = BasicAuth::FromFile(opts_.auth_file);
    if (!auth.ok()) return auth.error();
    auth_.emplace(std::move(*auth));
  }
  for (auto* s : {&api_, &mail_}) {
    // Served like a Go server: every connection gets a thread of its own,
    // however many a client keeps open, and a kept connection is not closed
    // after a few requests. With the library's defaults (a thread per core
    // and five requests a connection) a client that keeps more connections
    // than there are cores waits for an idle one to time out.
    s->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    s->set_keep_alive_max_count(kRequestsPerConnection);
    s->set_keep_alive_timeout(2);
    s->set_read_timeout(10);
    // An answer goes out in more than one write; without this, the second
    // request on a kept connection waits for the client's delayed ACK (40 ms).
    s->set_tcp_nodelay(true);
  }
  auto bind = [&](httplib::Server& s, int port, const char* what) -> errors::Result<int> {
    socket_t listening = INVALID_SOCKET;
    s.set_socket_options([&listening](socket_t sock) {
      httplib::default_socket_options(sock);
      listening = sock;
    });
    int bound = port == 0 ? s.bind_to_any_port(opts_.host) : (s.bind_to_port(opts_.host, port) ? port : -1);
    if (bound < 0) return format::Errorf("cannot listen on %s:%d for the %s", opts_.host, port, what);
    // The library listens with a backlog of 5: a client that opens more
    // connections at once than that has one dropped and tried again a second
    // later. A Go server takes the system's limit.
    if (listening != INVALID_SOCKET && ::listen(listening, SOMAXCONN) != 0) {
      return format::Errorf("cannot widen the backlog on %s:%d for the %s", opts_.host, bound, what);
    }
    return bound;
  };
  auto api = bind(api_, opts_.api_port, "registration API");
  if (!api.ok()) return api.error();
  auto mail = bind(mail_, opts_.mail_port, "mailbox");
  if (!mail.ok()) return mail.error();
  api_port_ = *api;
  mail_port_ = *mail;
  return {};
}

void Peers::Start() {
  api_thread_ = std::thread([this] { api_.listen_after_bind(); });
  mail_thread_ = std::thread([this] { mail_.listen_after_bind(); });
  // Stop has no effect on a server whose loop has not begun yet, so wait for
  // both loops before anyone can ask for it.
  while (!api_.is_running() || !mail_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Peers::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  api_.stop();
  mail_.stop();
  if (api_thread_.joinable()) api_thread_.join();
  if (mail_thread_.joinable()) mail_thread_.join();
}

bool Peers::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

bool Peers::Answer(const std::optional<Fault>& fault, const httplib::Request& req, httplib::Response& res) {
  if (!fault) return false;
  if (fault->delay.count() > 0 && !Sleep(fault->delay)) {
    res.status = 503;
    return true;
  }
  if (!fault->reply) return false;
  res.status = fault->reply->status;
  res.set_content(EchoedBody(*fault->reply, req), fault->reply->content_type.c_str());
  if (!fault->reply->location.empty()) res.set_header("Location", fault->reply->location);
  if (!fault->reply->retry_after.empty()) res.set_header("Retry-After", fault->reply->retry_after);
  return true;
}

void Peers::RouteAPI() {
  api_.Post("/api/v1/auth/register", [this](const httplib::Request& req, httplib::Response& res) {
    ++requests_[static_cast<size_t>(Endpoint::kRegister)];
    auto fault = faults_.Take(Endpoint::kRegister);
    if (Answer(fault, req, res)) return;
    auto mail = faults_.Take(Endpoint::kMail);
    bool deliver = !(mail && mail->drop);
    auto delay = mail ? mail->delay : std::chrono::milliseconds(0);
    auto encoding = mail ? mail->encoding : MailEncoding::kPlain;
    std::function<bool(const std::string&)> drop_mail;
    if (mail && mail->drop_first) {
      drop_mail = [first = mail->drop_first](const std::string& to) { return first->Drop(to); };
    }
    Reply r = registration_.Register(req.body, deliver, delay, encoding, mail ? mail->also : std::vector<std::string>{},
                                     fault && fault->once_per_address, drop_mail, mail ? mail->large_first : 0);
    res.status = r.status;
    res.set_content(fault ? PadAnswer(Endpoint::kRegister, r.body, fault->pad_to) : r.body, kJSON);
  });
  api_.Post("/api/v1/auth/register/confirm", [this](const httplib::Request& req, httplib::Response& res) {
    ++requests_[static_cast<size_t>(Endpoint::kConfirm)];
    auto fault = faults_.Take(Endpoint::kConfirm);
    if (Answer(fault, req, res)) return;
    Reply r = registration_.Confirm(req.body);
    res.status = r.status;
    res.set_content(fault ? PadAnswer(Endpoint::kConfirm, r.body, fault->pad_to) : r.body, kJSON);
  });
  Route(api_, "api");
}

void Peers::RouteMail() {
  // The mail catchers ask every request for the login; the control routes
  // ("/_...") belong to the tests and need none.
  mail_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!auth_ || req.path.rfind("/_", 0) == 0 || auth_->Allows(req.get_header_value("Authorization"))) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"MailHog\"");
    res.set_content("Unauthorized\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  // A route MailHog lacks, answered as its Go server answers one: a client
  // asks it to tell MailHog from Mailpit.
  mail_.Get("/api/v1/info", [this](const httplib::Request&, httplib::Response& res) {
    ++infos_;
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  });
  mail_.Delete(R"(/api/v1/messages/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!mailbox_.Delete(req.matches[1].str())) {
      res.status = 404;
      return;
    }
    ++deleted_;
  });
  mail_.Get("/api/v2/search", [this](const httplib::Request& req, httplib::Response& res) {
    ++requests_[static_cast<size_t>(Endpoint::kSearch)];
    std::string kind = req.get_param_value("kind");
    std::string query = req.get_param_value("query");
    {
      std::lock_guard lock(last_search_mu_);
      last_kind_ = kind;
      last_query_ = query;
    }
    auto fault = faults_.Take(Endpoint::kSearch);
    if (Answer(fault, req, res)) return;
    std::string body = mailbox_.Search(kind, query, SizeParam(req, "start", 0), SizeParam(req, "limit", 50));
    if (body.empty()) {
      res.status = 400;
      res.set_content("unsupported search kind\n", "text/plain");
      return;
    }
    res.set_content(fault ? PadAnswer(Endpoint::kSearch, body, fault->pad_to) : body, kJSON);
  });
  Route(mail_, "mail");
}

void Peers::Route(httplib::Server& server, std::string_view port_name) {
  RouteControl(server);
  server.set_logger([port_name](const httplib::Request& req, const httplib::Response& res) {
    LogRequest(port_name, req, res);
  });
}

void Peers::RouteControl(httplib::Server& server) {
  server.Post("/_faults", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto err = faults_.Set(req.body)) {
      res.status = 400;
      res.set_content(nlohmann::json{{"error", err.Message()}}.dump(), kJSON);
      return;
    }
    res.set_content(R"({"ok":true})", kJSON);
  });
  server.Delete("/_faults", [this](const httplib::Request&, httplib::Response& res) {
    faults_.Clear();
    res.set_content(R"({"ok":true})", kJSON);
  });
  // A mail of `size` bytes of text (lines of 76 characters) to `to`,
  // delivered as the registration's are: {"to":ADDR,"size":N}.
  server.Post("/_mail", [this](const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json wanted = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (!wanted.is_object() || !wanted.contains("to") || !wanted["to"].is_string() ||
        !wanted.value("size", nlohmann::json()).is_number_unsigned() || wanted["size"].get<size_t>() > (512u << 20)) {
      res.status = 400;
      res.set_content(R"({"error":"want {\"to\":ADDR,\"size\":N}"})", kJSON);
      return;
    }
    Sink().Deliver("noreply@varden.test", wanted["to"].get<std::string>(), "A large mail",
                   LargeMailBody(wanted["size"].get<size_t>()), std::chrono::milliseconds(0), MailEncoding::kPlain);
    res.set_content(R"({"ok":true})", kJSON);
  });
  server.Get("/_stats", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatsJSON(), kJSON);
  });
  server.Get("/_confirmed", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(text::LenientDump(nlohmann::json(registration_.confirmed_uids())), kJSON);
  });
}

std::string Peers::StatsJSON() const {
  nlohmann::ordered_json stats;
  for (size_t i = 0; i < kEndpointCount; ++i) {
    auto e = static_cast<Endpoint>(i);
    if (e != Endpoint::kMail) stats[std::string(EndpointName(e))] = requests_[i].load();
  }
  stats["registered"] = registration_.registered();
  stats["confirmed"] = registration_.confirmed();
  stats["mails"] = mailbox_.Size();
  stats["info"] = infos_.load();
  stats["deleted"] = deleted_.load();
  std::lock_guard lock(last_search_mu_);
  stats["last_search"] = {{"kind", last_kind_}, {"query", last_query_}};
  return text::LenientDump(stats);
}

}  // namespace brimwell::peers
