#include "internal/command/report/step_summary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "internal/library/file/write_all.hpp"
#include "internal/library/format/format.hpp"

namespace brimwell::cmd {
namespace {

// `text` for a Markdown line or table cell: line ends become blanks, "|"
// cannot end a cell, and "<", ">" and "&" are shown rather than read as HTML.
std::string cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\n':
      case '\r': out += ' '; break;
      case '|': out += "\\|"; break;
      case '\\': out += "\\\\"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string heading(const RunRecord& run) {
  const std::string what = run.check ? "brimwell -check" : "brimwell";
  if (run.exitStatus == 0) return "### " + what + (run.check ? ": passed" : ": succeeded") + "\n\n";
  if (run.signal) return format::Sprintf("### %s: ended by signal %d\n\n", what, *run.signal);
  return format::Sprintf("### %s: failed (status %d)\n\n", what, run.exitStatus);
}

std::string accountEnd(const AccountRecord& a) {
  std::string end(accountEndName(a.end));
  if (!a.step.empty()) end += " at " + a.step;
  if (!a.message.empty()) end += ": " + a.message;
  return end;
}

// "3 accounts: 2 confirmed, 1 failed", ends in the order of their names' first use.
std::string accountCounts(const std::vector<AccountRecord>& accounts) {
  std::vector<std::string_view> order;
  std::map<std::string_view, int64_t> counts;
  for (const AccountRecord& a : accounts) {
    const std::string_view name = accountEndName(a.end);
    if (counts[name]++ == 0) order.push_back(name);
  }
  std::string line = format::Sprintf("%d account%s:", accounts.size(), accounts.size() == 1 ? "" : "s");
  for (size_t i = 0; i < order.size(); ++i) {
    line += format::Sprintf("%s %d %s", i == 0 ? "" : ",", counts[order[i]], order[i]);
  }
  return line;
}

bool endedWell(const AccountRecord& a) {
  return a.end == AccountEnd::kConfirmed || a.end == AccountEnd::kReused || a.end == AccountEnd::kRecovered;
}

std::string accountsTable(const std::vector<AccountRecord>& accounts) {
  if (accounts.empty()) return "";
  std::vector<const AccountRecord*> rows;
  for (const AccountRecord& a : accounts) rows.push_back(&a);
  if (rows.size() > kSummaryAccountRows) {
    std::stable_partition(rows.begin(), rows.end(), [](const AccountRecord* a) { return !endedWell(*a); });
  }
  std::string out = accountCounts(accounts) + "\n\n| address | uid | end |\n|---|---|---|\n";
  const size_t shown = std::min(rows.size(), kSummaryAccountRows);
  for (size_t i = 0; i < shown; ++i) {
    const AccountRecord& a = *rows[i];
    out += "| " + cell(a.address) + " | " + (a.uid.empty() ? "—" : cell(a.uid)) + " | " + cell(accountEnd(a)) + " |\n";
  }
  if (shown < rows.size()) out += format::Sprintf("\n%d more in the report (-report).\n", rows.size() - shown);
  return out + "\n";
}

std::string storeLine(const StoreRecord& s) {
  std::string line = format::Sprintf("Store: %d operations in %d round trips", s.operations, s.roundTrips);
  if (!s.tenantID.empty()) line += ", tenant_id " + cell(s.tenantID);
  if (s.seed) {
    line += format::Sprintf(", seed report catalog=%d roles=%d role_perms=%d", s.seed->catalog, s.seed->roles,
                            s.seed->rolePerms);
    if (!s.seed->repaired.empty()) line += " repaired: " + cell(s.seed->repaired);
  }
  if (!s.roleID.empty()) line += ", tenant_admin role_id " + cell(s.roleID) + " granted";
  return line + ".\n";
}

}  // namespace

std::string stepSummaryMarkdown(const ReportRecord& record) {
  std::string out = heading(record.run);
  if (!record.run.message.empty()) out += "> " + cell(record.run.message) + "\n\n";
  for (const CheckRecord& c : record.checks) out += "- " + cell(c.peer) + " " + cell(c.result) + "\n";
  if (!record.checks.empty()) out += "\n";
  out += accountsTable(record.accounts);
  if (!record.run.check) {
    out += storeLine(record.store);
    out += format::Sprintf("Mailbox: %d requests.\n", record.mailboxRequests);
  }
  // One blank line after it, to keep it apart from what the next step appends.
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out + "\n\n";
}

errors::Error appendStepSummary(const std::string& path, std::string_view markdown) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return format::Errorf("step summary: %s: %s", path, file::errnoText(errno));
  // One write as a rule: a step summary file is a regular file.
  const int err = file::writeAll(fd, markdown);
  close(fd);
  if (err != 0) return format::Errorf("step summary: %s: %s", path, file::errnoText(err));
  return {};
}

std::string workflowCommandData(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '%': out += "%25"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

std::string workflowCommandProperty(std::string_view text) {
  std::string out;
  for (char c : workflowCommandData(text)) {
    switch (c) {
      case ':': out += "%3A"; break;
      case ',': out += "%2C"; break;
      default: out += c;
    }
  }
  return out;
}

std::string workflowErrorLine(std::string_view message) {
  return "::error title=" + workflowCommandProperty("brimwell") + "::" + workflowCommandData(message) + "\n";
}

}  // namespace brimwell::cmd
