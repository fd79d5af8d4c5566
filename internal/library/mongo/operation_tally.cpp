#include "internal/library/mongo/operation_tally.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace brimwell::mongo {
namespace {

using Span = std::pair<context::Clock::time_point, context::Clock::time_point>;

struct Spans {
  std::mutex mu;
  std::vector<Span> spans;
};

Spans& spans() {
  static Spans* all = new Spans;  // read by the hooks that run while the process ends
  return *all;
}

}  // namespace

void CountOperation(context::Clock::time_point start, context::Clock::time_point end) {
  Spans& all = spans();
  std::lock_guard<std::mutex> hold(all.mu);
  all.spans.emplace_back(start, std::max(start, end));
}

OperationTally Tally() {
  std::vector<Span> copy;
  {
    Spans& all = spans();
    std::lock_guard<std::mutex> hold(all.mu);
    copy = all.spans;
  }
  std::sort(copy.begin(), copy.end());
  OperationTally tally;
  tally.operations = static_cast<int64_t>(copy.size());
  bool open = false;
  context::Clock::time_point reach{};
  for (const Span& span : copy) {
    if (!open || span.first > reach) {
      ++tally.roundTrips;
      reach = span.second;
      open = true;
    } else {
      reach = std::max(reach, span.second);
    }
  }
  return tally;
}

}  // namespace brimwell::mongo
