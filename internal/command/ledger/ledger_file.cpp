#include "internal/command/ledger/ledger_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/library/file/file_trust.hpp"
#include "internal/library/file/write_all.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstLockPause = 50ms;
constexpr auto kLongestLockPause = 500ms;

errors::Error symlinkRefused(const std::string& path) {
  return format::Errorf("%s is a symbolic link: give the file itself (a link is not followed)", path);
}

// What lstat says against `path` as an accounts file, or the empty error.
errors::Error checkKind(const std::string& path, LedgerFile::Access access) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return format::Errorf("%s: %s", path, file::errnoText(errno));
    if (access == LedgerFile::Access::kRead) return format::Errorf("%s does not exist", path);
    return {};
  }
  if (S_ISLNK(st.st_mode)) return symlinkRefused(path);
  if (S_ISDIR(st.st_mode)) return format::Errorf("%s is a folder", path);
  if (!S_ISREG(st.st_mode)) return format::Errorf("%s exists and is not a regular file", path);
  return {};
}

// Opens `path`; *created tells whether this call made the file.
errors::Result<int> openFile(const std::string& path, LedgerFile::Access access, bool* created) {
  *created = false;
  constexpr int kCommon = O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  if (access == LedgerFile::Access::kRead) {
    fd = open(path.c_str(), O_RDONLY | kCommon);
  } else {
    fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | kCommon, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      *created = true;
    } else if (errno == EEXIST) {
      fd = open(path.c_str(), O_RDWR | O_APPEND | kCommon);
    } else if (errno != ELOOP) {
      const std::string folder = std::filesystem::path(path).parent_path().string();
      return format::Errorf("cannot create %s in %s: %s", path, folder.empty() ? "." : folder, file::errnoText(errno));
    }
  }
  if (fd < 0) {
    if (errno == ELOOP) return symlinkRefused(path);
    return format::Errorf("cannot open %s: %s", path, file::errnoText(errno));
  }
  return fd;
}

// Makes a new file and its entry in the folder durable, with mode 0600
// whatever the umask.
errors::Error settleCreated(const std::string& path, int fd) {
  if (fchmod(fd, S_IRUSR | S_IWUSR) != 0 || fsync(fd) != 0) {
    return format::Errorf("%s: %s", path, file::errnoText(errno));
  }
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return format::Errorf("%s: %s", folder, file::errnoText(errno));
  const int rc = fsync(dir);
  const int saved = errno;
  close(dir);
  if (rc != 0) return format::Errorf("fsync %s: %s", folder, file::errnoText(saved));
  return {};
}

// Takes the lock on the whole file, waiting as LedgerFile::Open says.
errors::Error lockFile(const context::Context& ctx, int fd, const std::string& path, LedgerFile::Access access,
                       const std::function<void(const std::string&)>& waiting) {
  struct flock want {};
  want.l_type = access == LedgerFile::Access::kRead ? F_RDLCK : F_WRLCK;
  want.l_whence = SEEK_SET;
  auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstLockPause);
  bool told = false;
  pid_t holder = 0;
  for (;;) {
    if (fcntl(fd, F_SETLK, &want) == 0) return {};
    if (errno != EACCES && errno != EAGAIN) return format::Errorf("lock %s: %s", path, file::errnoText(errno));
    struct flock probe = want;
    if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) holder = probe.l_pid;
    if (!told && waiting) {
      waiting(format::Sprintf("waiting for the accounts file %s, locked by pid %d", path, holder));
      told = true;
    }
    if (errors::Error ended = ctx.Err()) {
      return format::Errorf("%s is locked by pid %d: %w", path, holder, errors::Wrap(ended.Message(), ErrLedgerLocked));
    }
    auto nap = pause;
    if (auto left = ctx.Remaining()) nap = std::min(nap, std::chrono::duration_cast<std::chrono::nanoseconds>(*left));
    std::this_thread::sleep_for(nap);
    pause = std::min(2 * pause, std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestLockPause));
  }
}

}  // namespace

const errors::Error ErrLedgerLocked = errors::New("the accounts file is locked by another run");

errors::Result<std::unique_ptr<LedgerFile>> LedgerFile::Open(const context::Context& ctx, const std::string& path,
                                                             Access access,
                                                             const std::function<void(const std::string&)>& waiting) {
  if (errors::Error err = checkKind(path, access)) return err;
  if (errors::Error err = file::checkFolderKeepsOthersOut(file::folderOf(path))) return err;
  bool created = false;
  auto fd = openFile(path, access, &created);
  if (!fd.ok()) return fd.error();
  auto fail = [&](errors::Error err) -> errors::Result<std::unique_ptr<LedgerFile>> {
    close(*fd);
    return err;
  };
  struct stat st;
  if (fstat(*fd, &st) != 0) return fail(format::Errorf("%s: %s", path, file::errnoText(errno)));
  if (!S_ISREG(st.st_mode)) return fail(format::Errorf("%s exists and is not a regular file", path));
  // Whoever can write the file or swap it can name the uids that a run
  // grants tenant_admin to: it is trusted only when no other user can.
  if (errors::Error err = file::checkOwnFile(path, st, /*writableByOthersToo=*/false,
                                             "a run trusts only an accounts file that no other user can write")) {
    return fail(err);
  }
  if (created) {
    if (errors::Error err = settleCreated(path, *fd)) return fail(err);
  }
  if (errors::Error err = lockFile(ctx, *fd, path, access, waiting)) return fail(err);
  // Read once the lock is held: a writer before us may have added lines.
  if (fstat(*fd, &st) != 0) return fail(format::Errorf("%s: %s", path, file::errnoText(errno)));
  return std::unique_ptr<LedgerFile>(new LedgerFile(path, *fd, st.st_size));
}

// Closing the descriptor also gives up the lock.
LedgerFile::~LedgerFile() { close(fd_); }

errors::Result<std::string> LedgerFile::ReadAll() const {
  std::lock_guard<std::mutex> hold(mu_);
  if (size_ > kLedgerFileMostBytes) {
    return format::Errorf("%s holds %d bytes, more than an accounts file may (%d): give this run a file of its own",
                          path_, size_, kLedgerFileMostBytes);
  }
  std::string content;
  content.reserve(static_cast<size_t>(size_));
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd_, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return format::Errorf("read %s: %s", path_, file::errnoText(errno));
    if (n == 0) return content;
    if (content.size() + static_cast<size_t>(n) > static_cast<size_t>(kLedgerFileMostBytes)) {
      return format::Errorf("%s grew past %d bytes while it was read", path_, kLedgerFileMostBytes);
    }
    content.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

errors::Error LedgerFile::CutTo(off_t size) {
  std::lock_guard<std::mutex> hold(mu_);
  if (ftruncate(fd_, size) != 0 || fsync(fd_) != 0) {
    return format::Errorf("cut %s back: %s", path_, file::errnoText(errno));
  }
  size_ = size;
  return {};
}

errors::Error LedgerFile::Append(std::string_view line, bool durable) {
  std::unique_lock<std::mutex> lock(mu_);
  if (failed_) return failed_;
  if (const int err = file::writeAll(fd_, line); err != 0) {
    // What reached the file of this line goes again, so that no torn line
    // stays in the middle of the file; the next run copes with one at the
    // end if even that fails.
    (void)!ftruncate(fd_, size_);  // the failed write is the error reported
    failed_ = format::Errorf("write %s: %s", path_, file::errnoText(err));
    return failed_;
  }
  size_ += static_cast<off_t>(line.size());
  const uint64_t mine = ++written_;
  if (!durable) return {};
  return syncLocked(lock, mine);
}

errors::Error LedgerFile::Sync() {
  std::unique_lock<std::mutex> lock(mu_);
  if (failed_) return failed_;
  return syncLocked(lock, written_);
}

errors::Error LedgerFile::syncLocked(std::unique_lock<std::mutex>& lock, uint64_t upTo) {
  while (durable_ < upTo) {
    if (failed_) return failed_;
    if (syncing_) {
      synced_cv_.wait(lock);
      continue;
    }
    syncing_ = true;
    const uint64_t target = written_;
    lock.unlock();
    const int rc = fsync(fd_);
    const int saved = errno;
    lock.lock();
    syncing_ = false;
    if (rc != 0) {
      failed_ = format::Errorf("fsync %s: %s", path_, file::errnoText(saved));
    } else {
      durable_ = std::max(durable_, target);
    }
    synced_cv_.notify_all();
  }
  return {};
}

}  // namespace brimwell::cmd
