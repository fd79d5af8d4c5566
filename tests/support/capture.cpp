/*
 * Swaps descriptors 1 and 2 for temporary files and reads those files back as text. The
 * constructor keeps duplicates of the originals, and Stop puts them back once. The files stay open
 * until destruction, so output can still be read after Stop.
 */
#include "tests/support/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace brimwell::testsupport {
namespace {

int tempFile() {
  char path[] = "/tmp/brimwell-capture-XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) unlink(path);
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    // pread leaves the file offset alone. Descriptor 1 or 2 shares it while capturing, so reading
    // midway does not move where the next write lands.
    ssize_t n = pread(fd, buf, sizeof buf, offset);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return out;
}

}  // namespace

OutputCapture::OutputCapture() {
  std::fflush(stdout);
  std::fflush(stderr);
  outFile_ = tempFile();
  errFile_ = tempFile();
  savedOut_ = dup(1);
  savedErr_ = dup(2);
  dup2(outFile_, 1);
  dup2(errFile_, 2);
}

OutputCapture::~OutputCapture() {
  Stop();
  close(outFile_);
  close(errFile_);
}

void OutputCapture::Stop() {
  if (savedOut_ < 0) return;
  // Text still buffered by stdio belongs to the capture and must be flushed before the originals
  // return.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut_, 1);
  dup2(savedErr_, 2);
  close(savedOut_);
  close(savedErr_);
  savedOut_ = savedErr_ = -1;
}

std::string OutputCapture::Stdout() const { return readAll(outFile_); }
std::string OutputCapture::Stderr() const { return readAll(errFile_); }

std::vector<nlohmann::ordered_json> JSONLines(const std::string& text) {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    out.push_back(parsed.is_discarded() ? nlohmann::ordered_json(line) : parsed);
  }
  return out;
}

}  // namespace brimwell::testsupport
