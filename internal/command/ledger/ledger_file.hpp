// The accounts file on disk: opened without following a symbolic link,
// locked for the run, read whole, and added to one line at a time.
//
// The lock is a POSIX record lock (fcntl) on the whole file, held until the
// process ends: a writer's excludes every other run, a reader's (-revoke)
// only writers. It names its holder's pid to a waiter. It is taken on the
// one descriptor the process opens on the file; closing another descriptor
// of the same file in this process would give it up, so nothing else in the
// process opens the file.
//
// Lines are appended with O_APPEND, one write() each, so a line is either
// whole in the file or, when the process dies inside the write, a torn last
// line without its line end. A line that must be on the disk before the run
// goes on is made durable by an fsync; lines appended by other threads while
// one fsync runs share the next one.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/library/context/context.hpp"
#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::cmd {

// The most bytes an accounts file may hold: about 100 000 accounts. A run
// reads the whole file and keeps every account in memory, so a larger one
// is refused rather than read.
inline constexpr off_t kLedgerFileMostBytes = 32 << 20;

// The lock stayed with another process until the caller's context ended.
extern const errors::Error ErrLedgerLocked;

class LedgerFile {
 public:
  enum class Access {
    kWrite,  // created (mode 0600) when missing; an exclusive lock
    kRead,   // must exist; a shared lock, and nothing is written
  };

  // Opens `path` and locks it. A symbolic link, a folder or another kind of
  // file is refused; so is a file of another user, one that its group or
  // every user may write, one in a folder that every user may write without
  // the sticky bit, and a file that cannot be opened or created (the
  // folder's failure named). While another process holds a conflicting
  // lock, tries again every 50 ms, doubling up to 500 ms, and says once
  // through `waiting` who holds it; when `ctx` ends first, the error wraps
  // ErrLedgerLocked and the context's error. A file this call created is
  // flushed to the disk with its folder's entry before it returns.
  static errors::Result<std::unique_ptr<LedgerFile>> Open(const context::Context& ctx, const std::string& path,
                                                          Access access,
                                                          const std::function<void(const std::string&)>& waiting);
  ~LedgerFile();
  LedgerFile(const LedgerFile&) = delete;
  LedgerFile& operator=(const LedgerFile&) = delete;

  const std::string& path() const { return path_; }

  // The whole file as it was once the lock was held; refused when it holds
  // more than kLedgerFileMostBytes.
  errors::Result<std::string> ReadAll() const;

  // Cuts the file back to its first `size` bytes (a torn last line) and
  // flushes that to the disk.
  errors::Error CutTo(off_t size);

  // Appends `line`, which ends in "\n", with one write. With `durable` it
  // returns once an fsync made after the write has succeeded. A write that
  // fails or stops short is cut off again, so the file keeps only whole
  // lines; after any failure every later call fails with the same error.
  // Safe from several threads.
  errors::Error Append(std::string_view line, bool durable);

  // Makes every line appended so far durable.
  errors::Error Sync();

 private:
  LedgerFile(std::string path, int fd, off_t size) : path_(std::move(path)), fd_(fd), size_(size) {}

  // Waits, with `lock` held, until line `upTo` is durable, making the fsync
  // itself when no other thread is making one.
  errors::Error syncLocked(std::unique_lock<std::mutex>& lock, uint64_t upTo);

  const std::string path_;
  const int fd_;

  mutable std::mutex mu_;
  std::condition_variable synced_cv_;
  off_t size_;              // the file's size after the last whole line written
  uint64_t written_ = 0;    // lines written
  uint64_t durable_ = 0;    // lines known to be on the disk
  bool syncing_ = false;    // a thread is in fsync
  errors::Error failed_;
};

}  // namespace brimwell::cmd
