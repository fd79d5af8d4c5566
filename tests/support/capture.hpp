// Capturing what the process writes to its standard streams, for tests of
// log lines and messages. Works on the file descriptors, so it sees every
// write(2) (the logger's included), not only what goes through stdio.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace brimwell::testsupport {

// While alive, file descriptors 1 and 2 go to temporary files; Stop (or the
// destructor) puts the originals back. Not for use from several threads.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Restores the streams; later calls do nothing.
  void Stop();

  // Everything written so far to standard output / standard error.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  int savedOut_ = -1;
  int savedErr_ = -1;
  int outFile_ = -1;
  int errFile_ = -1;
};

// Each line of `text` parsed as JSON; a line that is not JSON becomes a
// string value holding the line.
std::vector<nlohmann::ordered_json> JSONLines(const std::string& text);

}  // namespace brimwell::testsupport
