// Secrets handed over as files (NAME_FILE): what the file holds reaches the
// request that needs it, and a file that cannot be used stops the run before
// any request, naming the file and never its contents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "tests/support/http_server.hpp"
#include "tests/cli/brimwell_run.hpp"

namespace brimwell::cli_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A registration API that records the bodies of the registrations it gets
// and refuses each, which ends the run right there.
class RecordingService {
 public:
  RecordingService()
      : server_([this](httplib::Server& s) {
          s.Post("/api/v1/auth/register", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            bodies_.push_back(req.body);
            res.set_content(R"({"code":400001,"message":"recorded","data":null})", "application/json");
          });
        }) {}
  std::string url() const { return server_.url(); }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_;
  httptest::TestServer server_;
};

// Files of a test's own, in a folder removed at the end.
class SecretFiles {
 public:
  SecretFiles() : dir_(fs::temp_directory_path() / ("brimwell-secrets-" + std::to_string(getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~SecretFiles() { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
    return (dir_ / name).string();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

const char kPassword[] = "Pw from 'file' #1 $(touch ran)";
const char kInvite[] = "INVITE-FROM-FILE";

TEST(SecretFilesTest, PasswordAndInviteCodeFromFilesReachTheRegistration) {
  SecretFiles files;
  RecordingService service;
  PeersProcess mailbox;  // read before the registration, so it must answer
  ASSERT_TRUE(mailbox.ok());
  const std::vector<std::string> env = {"ADMIN_PASSWORD_FILE=" + files.Write("password", std::string(kPassword) + "\n"),
                                        "INVITE_CODE_FILE=" + files.Write("invite", kInvite)};
  Outcome o = RunBrimwell({"-base", service.url(), "-mailhog", mailbox.mail_url(), "-dry-run"}, env);
  EXPECT_EQ(o.exit_code(), 1) << o.Describe();
  EXPECT_THAT(LastMessage(o.err), HasSubstr("[brimwell] register: "));
  const std::vector<std::string> bodies = service.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const nlohmann::json body = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(body["password"], kPassword);
  EXPECT_EQ(body["invite_code"], kInvite);
  EXPECT_THAT(o.err, Not(HasSubstr(kPassword)));
}

TEST(SecretFilesTest, UnusableFileIsAnOptionErrorNamingTheFileOnly) {
  SecretFiles files;
  const std::string secret = "Content-Never-Shown";
  const std::string withSecret = files.Write("secret", secret + "\n");
  const std::string empty = files.Write("empty", "\n");
  const std::string fifo = files.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::vector<std::string> env;
    std::string message;  // a part of standard error
  } cases[] = {
      {{"ADMIN_PASSWORD=" + secret, "ADMIN_PASSWORD_FILE=" + withSecret},
       "ADMIN_PASSWORD and ADMIN_PASSWORD_FILE are both set: set one of them"},
      {{"INVITE_CODE_FILE=" + files.Path("missing")},
       "INVITE_CODE_FILE: cannot read \"" + files.Path("missing") + "\": No such file or directory"},
      {{"K6_MONGO_PASSWORD_FILE=" + empty}, "K6_MONGO_PASSWORD_FILE: file \"" + empty + "\" is empty"},
      // Opening a FIFO without a writer would wait for ever; a device may never end.
      {{"ADMIN_PASSWORD_FILE=" + fifo},
       "ADMIN_PASSWORD_FILE: cannot read \"" + fifo + "\": not a regular file (a FIFO)"},
      {{"MAILBOX_PASSWORD_FILE=/dev/zero"},
       "MAILBOX_PASSWORD_FILE: cannot read \"/dev/zero\": not a regular file (a character device)"},
  };
  RecordingService service;
  ListeningPort store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome o = RunBrimwell(
        {"-base", service.url(), "-mailhog", ClosedURL(), "-mongo-port", std::to_string(store.port())}, c.env);
    EXPECT_EQ(o.exit_code(), 2) << o.Describe();
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr(c.message + "\nUsage of brimwell:\n"));
    EXPECT_THAT(o.err, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(service.Bodies(), ::testing::IsEmpty());
  EXPECT_FALSE(store.Contacted());
}

}  // namespace
}  // namespace brimwell::cli_test
