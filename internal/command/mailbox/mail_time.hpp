// The time stamps the mail catchers put on a message ("Created"): RFC 3339,
// as Go prints a time, with any number of fraction digits and "Z" or a
// numeric offset ("2026-12-20T05:39:28.472993414Z", "2026-12-20T06:39:28+01:00").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brimwell::cmd {

// The nanoseconds since the Unix epoch that `text` names; nothing when it is
// not such a time stamp or lies outside 1677–2262, which 64 bits of
// nanoseconds hold (fraction digits beyond nanoseconds are dropped).
std::optional<int64_t> parseMailTime(std::string_view text);

}  // namespace brimwell::cmd
