// Where a CI system looks for a step's result: under GitHub Actions, a short
// Markdown summary appended to the step's summary file, and a workflow
// command that puts a failed run's message on the run's page as an
// annotation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/command/report/report_record.hpp"
#include "internal/library/errors/errors.hpp"

namespace brimwell::cmd {

// The table of accounts in a summary holds at most this many rows; the
// rest are counted. A step's summary is capped by the CI system (1 MiB).
inline constexpr size_t kSummaryAccountRows = 50;

// The summary of `record`: how the run ended (or the check's lines), the
// accounts (address, uid, how each ended; those that did not end confirmed
// first when they do not all fit) and the store's figures. Text from the
// record goes into table cells and lines escaped, so that it can neither
// break the table nor be read as HTML. The record's messages are masked
// already; the caller masks the whole text once more before it writes it.
std::string stepSummaryMarkdown(const ReportRecord& record);

// Appends `markdown` to the summary file at `path` (created with mode 0600
// when missing; a symbolic link is refused) with one write:
// "step summary: %s: %s" on failure.
errors::Error appendStepSummary(const std::string& path, std::string_view markdown);

// The workflow-command escapes: in a command's data "%" becomes "%25", CR
// "%0D" and LF "%0A"; a property's value also gets ":" as "%3A" and "," as
// "%2C".
std::string workflowCommandData(std::string_view text);
std::string workflowCommandProperty(std::string_view text);

// "::error title=brimwell::MESSAGE\n", escaped as above: one line, whatever
// `message` holds.
std::string workflowErrorLine(std::string_view message);

}  // namespace brimwell::cmd
