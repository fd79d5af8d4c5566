// The report as a JSON document (docs/report.schema.json describes it).
#pragma once

#include <chrono>
#include <string>

#include "internal/command/report/report_record.hpp"

namespace brimwell::cmd {

// The format version that reportJSON writes as "report".
inline constexpr int kReportVersion = 1;

// `record` as one JSON object, indented by two blanks and ended by a
// newline. Texts are written as they are (the caller masks them); text that
// is not UTF-8 comes out with replacement characters.
std::string reportJSON(const ReportRecord& record);

// `t` in RFC 3339 form, UTC, with milliseconds: "2027-01-04T05:24:22.123Z".
std::string rfc3339UTC(std::chrono::system_clock::time_point t);

}  // namespace brimwell::cmd
