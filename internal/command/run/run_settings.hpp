// What a run is given: every subsystem's settings and the run's own choices,
// each in one form. The command builds it once from its options; tests
// build it directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/command/ledger/ledger.hpp"
#include "internal/command/mailbox/mailbox_poll.hpp"
#include "internal/command/output/output.hpp"
#include "internal/command/registration/registration.hpp"
#include "internal/command/report/run_report.hpp"
#include "internal/command/runner/account_runner.hpp"
#include "internal/library/file/file_identity.hpp"
#include "internal/library/mongo/option.hpp"
#include "internal/library/text/mask.hpp"

namespace brimwell::cmd {

struct RunSettings {
  RegistrationSettings service;  // the service's base URL and login, parsed once
  MailboxSettings mail;
  OutputSettings output;
  // The accounts file; a run without one has an empty path.
  LedgerSettings ledger;
  // The store; its CheckDeadline is the run's deadline, which the run sets.
  mongo::Conf store;
  // The account runner's options; its otpTimeout, pollPause and
  // deadlinePassed follow `mail`.
  RunnerOptions runner;
  // The report: to -report's file, the step's summary and the annotation;
  // off when it names none of them (reportWanted).
  ReportSettings report;

  std::string email;      // the address pattern
  int64_t count = 1;      // the accounts of the run
  bool dryRun = false;    // no store phase
  bool revoke = false;    // remove the accounts file's grants instead of a run
  bool check = false;     // make the run's checks and change nothing (run_check.cpp)
  std::string tenantID;   // given: the tenant is not looked up
  std::chrono::nanoseconds timeout{0};  // the run's deadline, counted from its start

  // The run's secrets, masked out of every message.
  text::Masker masker;
  // The files the run's secrets are read from (ADMIN_PASSWORD_FILE, ...),
  // which no file the run writes may be.
  std::vector<file::RunPath> secretFiles;
};

}  // namespace brimwell::cmd
