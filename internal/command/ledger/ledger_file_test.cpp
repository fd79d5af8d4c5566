// The accounts file on disk: what is refused before anything is read, the
// lock between processes, and appends that never leave a torn line inside.
#include "internal/command/ledger/ledger_file.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/process.hpp"

namespace brimwell::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

context::Context Background() { return context::Context::Background(); }

// A fresh folder per test, removed at its end.
class LedgerFileTest : public ::testing::Test {
 protected:
  // The process id and the test's name keep test programs that run side by side apart; the first
  // remove_all clears what an earlier process with the same id may have left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("brimwell-ledger-file-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // This opens and closes a second descriptor on the file, which gives up any record lock this
  // process holds on it. Use it only where the test no longer depends on the lock.
  static std::string Read(const std::string& p) {
    std::ostringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(LedgerFileTest, RefusesWhatIsNoPlainFileOfItsOwn) {
  std::ofstream(path("real")) << "kept\n";
  fs::create_symlink("real", path("link"));
  fs::create_directories(path("folder"));
  std::ofstream(path("plain")) << "x";
  std::ofstream(path("shared")) << "";
  fs::permissions(path("shared"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  fs::create_directories(path("open"));
  fs::permissions(path("open"), fs::perms::all);
  std::ofstream(path("open/accounts")) << "";
  fs::create_directories(path("sticky"));
  fs::permissions(path("sticky"), fs::perms::all | fs::perms::sticky_bit);  // as /tmp
  // A file of another user, where this test may give one away.
  std::ofstream(path("theirs")) << "";
  const bool given = geteuid() == 0 && chown(path("theirs").c_str(), 65534, 65534) == 0;
  const struct {
    std::string path;
    LedgerFile::Access access;
    std::string want;
  } cases[] = {
      {path("link"), LedgerFile::Access::kWrite, "link is a symbolic link: give the file itself"},
      {path("link"), LedgerFile::Access::kRead, "link is a symbolic link"},
      {path("folder"), LedgerFile::Access::kWrite, "folder is a folder"},
      {path("missing/accounts"), LedgerFile::Access::kWrite, "cannot create " + path("missing/accounts") + " in " +
                                                                 path("missing") + ": No such file or directory"},
      {path("plain/accounts"), LedgerFile::Access::kWrite, "Not a directory"},
      {path("absent"), LedgerFile::Access::kRead, "absent does not exist"},
      {path("shared"), LedgerFile::Access::kWrite, "shared has mode 0666: others than its owner may write it"},
      {path("shared"), LedgerFile::Access::kRead, "shared has mode 0666"},
      {path("open/accounts"), LedgerFile::Access::kRead,
       "the folder " + path("open") + " is writable by every user and has no sticky bit"},
      {path("open/new"), LedgerFile::Access::kWrite, "the folder " + path("open") + " is writable by every user"},
      {given ? path("theirs") : path("absent"), LedgerFile::Access::kRead,
       given ? "theirs belongs to another user (uid 65534)" : "absent does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = LedgerFile::Open(Background(), c.path, c.access, {});
    ASSERT_FALSE(file.ok());
    EXPECT_THAT(file.error().Message(), HasSubstr(c.want));
  }
  EXPECT_EQ(Read(path("real")), "kept\n") << "a link's target is left alone";
  EXPECT_FALSE(fs::exists(path("absent")));
  EXPECT_FALSE(fs::exists(path("open/new"))) << "nothing is made in such a folder";
  EXPECT_TRUE(LedgerFile::Open(Background(), path("sticky/accounts"), LedgerFile::Access::kWrite, {}).ok());
}

TEST_F(LedgerFileTest, AFileAboveItsSizeIsRefusedUnread) {
  const std::string accounts = path("accounts");
  std::ofstream(accounts) << "";
  fs::resize_file(accounts, kLedgerFileMostBytes + 1);  // sparse: no disk space taken
  auto file = LedgerFile::Open(Background(), accounts, LedgerFile::Access::kRead, {});
  ASSERT_TRUE(file.ok()) << file.error().Message();
  auto text = (*file)->ReadAll();
  ASSERT_FALSE(text.ok());
  EXPECT_THAT(text.error().Message(), HasSubstr("holds 33554433 bytes, more than an accounts file may (33554432)"));
}

TEST_F(LedgerFileTest, ANewFileHasMode0600WhateverTheUmask) {
  // With a umask of 0 nothing is taken from the mode, so any bit beyond 0600 that the code asked
  // for would show. The umask belongs to the whole process and is put back before an assertion can
  // leave the test.
  const mode_t before = umask(0);
  auto file = LedgerFile::Open(Background(), path("accounts"), LedgerFile::Access::kWrite, {});
  umask(before);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  struct stat st;
  ASSERT_EQ(stat(path("accounts").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Another process holds the lock: a writer waits, says once who holds it,
// and gives up with the context; once the holder is gone it gets the lock.
TEST_F(LedgerFileTest, AWriterWaitsForTheHolderAndNamesIt) {
  const std::string accounts = path("accounts");
  std::ofstream(accounts) << "";  // a reader needs the file
  // The holder must be another process, because record locks of one process never conflict with
  // each other. Its shared lock is enough to keep out a writer, which needs an exclusive one.
  auto holder = testsupport::Process::Fork([&] {
    auto held = LedgerFile::Open(Background(), accounts, LedgerFile::Access::kRead, {});
    if (!held.ok()) std::_Exit(3);
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    for (;;) pause();
  });
  ASSERT_TRUE(holder);
  // Without this wait the parent could reach Open before the child has the lock, and would get it.
  ASSERT_TRUE(holder->WaitForText(testsupport::Process::kOut, "locked", 10s)) << holder->err();

  std::vector<std::string> said;
  // In 300 ms the lock is tried at about 0, 50, 150 and 300 ms, so `said` holding a single line
  // shows that the later tries stay silent.
  auto [ctx, cancel] = context::WithTimeout(Background(), 300ms);
  auto file = LedgerFile::Open(ctx, accounts, LedgerFile::Access::kWrite,
                               [&](const std::string& line) { said.push_back(line); });
  cancel();
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(errors::Is(file.error(), ErrLedgerLocked));
  const std::string pid = std::to_string(holder->pid());
  EXPECT_THAT(file.error().Message(), HasSubstr("accounts is locked by pid " + pid + ": context deadline exceeded"));
  EXPECT_EQ(said, std::vector<std::string>{"waiting for the accounts file " + accounts + ", locked by pid " + pid});

  // SIGKILL lets the holder run no cleanup, so the lock is freed by the system at the end of the
  // process. The time limit on the next Open makes a lock that stays held fail the test instead of
  // hanging it.
  holder->Signal(SIGKILL);
  holder->Wait(10s);
  auto [again, release] = context::WithTimeout(Background(), 10s);
  file = LedgerFile::Open(again, accounts, LedgerFile::Access::kWrite, {});
  release();
  EXPECT_TRUE(file.ok()) << file.error().Message();
}

// A disk that fills (here: a file size limit) stops a write midway: the
// file keeps only its whole lines, and every later append fails too.
TEST_F(LedgerFileTest, AWriteThatStopsShortLeavesOnlyWholeLines) {
  const std::string accounts = path("accounts");
  const std::string line = "{\"confirmed\":\"k6+123456@example.test\"}\n";
  // The size limit applies to a whole process and cannot be raised again without privilege, so it
  // is set in a child.
  auto child = testsupport::Process::Fork([&] {
    // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG, which
    // gives the "File too large" below.
    signal(SIGXFSZ, SIG_IGN);
    // A line has 39 bytes, so two make 78 and a third would need 117. Its first 22 bytes fit, the
    // next write fails, and the file must go back to 78.
    const rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto file = LedgerFile::Open(Background(), accounts, LedgerFile::Access::kWrite, {});
    if (!file.ok()) std::_Exit(3);
    errors::Error err;
    int written = 0;
    while (!(err = (*file)->Append(line, /*durable=*/true))) ++written;
    // Both a plain append and a Sync must return the error of the append that failed first.
    const bool sticky = (*file)->Append(line, false) == err && (*file)->Sync() == err;
    std::printf("%d %d %s\n", written, sticky ? 1 : 0, err.Message().c_str());
    std::fflush(stdout);
  });
  ASSERT_TRUE(child);
  auto outcome = child->Wait(30s);
  ASSERT_EQ(outcome.exit_code(), 0) << outcome.Describe();
  // The output begins with the 2 lines written and 1 for the error having stayed.
  EXPECT_THAT(outcome.out, HasSubstr("2 1 write " + accounts + ": File too large")) << outcome.out;
  EXPECT_EQ(Read(accounts), line + line);
}

// Durable appends from many threads at once: each line lands once and whole.
TEST_F(LedgerFileTest, AppendsFromManyThreadsLandWholeAndOnce) {
  auto file = LedgerFile::Open(Background(), path("accounts"), LedgerFile::Access::kWrite, {});
  ASSERT_TRUE(file.ok()) << file.error().Message();
  // 16 threads with 40 lines each make 640 lines. Even ones are durable and odd ones are not, so
  // threads in an fsync mix with threads that only write.
  constexpr int kThreads = 16, kLines = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "line " + std::to_string(t) + "-" + std::to_string(i) + "\n";
        EXPECT_FALSE((*file)->Append(line, /*durable=*/i % 2 == 0));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Sync also returns a failure kept from an earlier append, so its success covers all the
  // threads.
  ASSERT_FALSE((*file)->Sync());
  std::istringstream in(Read(path("accounts")));
  std::set<std::string> lines;
  int count = 0;
  // `count` takes in repeats and the set does not: a lost line lowers both, while a line written
  // twice raises only `count`.
  for (std::string l; std::getline(in, l); ++count) lines.insert(l);
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(lines.count("line 15-39"), 1u);
}

}  // namespace
}  // namespace brimwell::cmd
