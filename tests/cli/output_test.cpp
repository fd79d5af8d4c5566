// brimwell's result in its other forms: one JSON line, a private file that a
// run replaces whole or not at all, and the words it refuses before doing
// anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/cli/brimwell_run.hpp"
#include "tests/support/dotenv_reader.hpp"
#include "tests/support/store.hpp"

namespace brimwell::cli_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Values that JSON and the shell must both carry exactly.
const char kPassword[] = "pa\"ss\\w$(touch ran-password)'gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC";
// The peers put a running number in place of {n}. The rest is text that breaks a careless writer:
// a double quote, a backslash, a command substitution and a character of several bytes.
const char kUIDTemplate[] = "k6\"\\$(touch ran-uid)\xE2\x82\xAC{n}";
// The uid that a fresh peers process gives first, so a test comparing with it needs its own
// process. The literal is split because a hex escape takes in every hex digit that follows:
// unsplit, \xAC would swallow the digits of the number.
const char kUID[] = "k6\"\\$(touch ran-uid)\xE2\x82\xAC" "10000000";

// The mask drops the file type and keeps the permission bits. A file that cannot be examined gives
// 0, which cannot pass for the 0600 the tests expect.
unsigned FileMode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sources `file` with /bin/sh and gives back the four variables it set.
std::vector<std::string> SourcedValues(const std::string& file) {
  // The path is handed over as $1, with "sh" filling $0, so the shell never parses it as script
  // text. Each value is closed by a NUL, the one byte a shell variable cannot hold, so blanks and
  // newlines inside values survive. The form ${ADMIN_TENANT_ID-unset} gives "unset" only for a
  // variable that is not set; an empty one stays empty.
  auto sh = Process::Start({"/bin/sh", "-c",
                            ". \"$1\" && printf '%s\\0' \"$ADMIN_EMAIL\" \"$ADMIN_PASSWORD\" \"$ADMIN_UID\" "
                            "\"${ADMIN_TENANT_ID-unset}\"",
                            "sh", file},
                           BaseEnvironment());
  Outcome o = sh->Wait(milliseconds(10000));
  EXPECT_EQ(o.exit_code(), 0) << o.Describe();
  std::vector<std::string> values;
  // Cuts the output at each NUL: "a\0b\0" gives "a" from 0 to 1, then "b" from 2 to 3, and the
  // search from 4 finds nothing and ends the loop. An empty value keeps its place as an empty
  // string.
  for (size_t start = 0, nul; (nul = o.out.find('\0', start)) != std::string::npos; start = nul + 1) {
    values.push_back(o.out.substr(start, nul - start));
  }
  return values;
}

TEST(JsonOutputTest, LastLineOfStandardOutputParsesBackToTheValues) {
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  for (bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "full run");
    // Started anew for each pass, so that both passes get the first uid, the one in kUID.
    PeersProcess peers({"--uid-template", kUIDTemplate, "--mongo-uri", testsupport::ServerURI(), "--mongo-db",
                        db.Name()});
    ASSERT_TRUE(peers.ok()) << peers.Log();
    std::vector<std::string> args = PeerArgs(peers);
    args.insert(args.end(), {"-password", kPassword, "-output", "json", "-mongo-host", db.Conf().Host, "-mongo-port",
                             std::to_string(db.Conf().Port), "-mongo-db", db.Name()});
    if (dry) args.push_back("-dry-run");
    Outcome o = RunBrimwell(args, {}, milliseconds(90000));
    ASSERT_EQ(o.exit_code(), 0) << o.Describe();

    std::vector<std::string> out = Lines(o.out);
    ASSERT_FALSE(out.empty());
    // A dry run prints the result alone. A full run may print log lines first, so only its last
    // line is taken as the result and the ones before it must be log entries.
    if (dry) {
      EXPECT_EQ(out.size(), 1u) << o.out;
    }
    for (auto it = out.begin(); it + 1 != out.end(); ++it) EXPECT_THAT(*it, StartsWith("{\"@timestamp\":"));
    nlohmann::json got = nlohmann::json::parse(out.back());
    // The parsed object hands out its keys in alphabetical order, so ADMIN_TENANT_ID comes before
    // ADMIN_UID below whatever their order in the printed line. The check is about which keys
    // exist: a dry run must leave the tenant id out, not print it empty.
    std::vector<std::string> keys;
    for (const auto& item : got.items()) keys.push_back(item.key());
    if (dry) {
      EXPECT_THAT(keys, ElementsAre("ADMIN_EMAIL", "ADMIN_PASSWORD", "ADMIN_UID"));
    } else {
      EXPECT_THAT(keys, ElementsAre("ADMIN_EMAIL", "ADMIN_PASSWORD", "ADMIN_TENANT_ID", "ADMIN_UID"));
      EXPECT_THAT(got["ADMIN_TENANT_ID"].get<std::string>(), MatchesRegex("tn_[0-9a-f]{12}"));
      // The id in the result has to be the same one the run reported on standard error.
      EXPECT_THAT(o.err, HasSubstr("[brimwell] tenant_id=" + got["ADMIN_TENANT_ID"].get<std::string>() + "\n"));
    }
    EXPECT_EQ(got["ADMIN_EMAIL"], "k6-admin@example.test");
    EXPECT_EQ(got["ADMIN_PASSWORD"], kPassword);
    EXPECT_EQ(got["ADMIN_UID"], kUID);
  }
}

TEST(OutputFileRunTest, DryRunWritesAPrivateFileThatAShellSources) {
  ScratchDir dir;
  const std::string file = dir / "admin.env";
  // An old file with wider permissions is in the way on purpose: merely writing into it would keep
  // its mode of 0644, and the check for 0600 below would fail.
  std::ofstream(file) << "export ADMIN_EMAIL=stale\n";
  fs::permissions(file, fs::perms(0644));
  PeersProcess peers({"--uid-template", kUIDTemplate});
  ASSERT_TRUE(peers.ok());
  std::vector<std::string> args = PeerArgs(peers);
  args.insert(args.end(), {"-password", kPassword, "-dry-run", "-output-file", file});

  Outcome o = RunBrimwell(args);
  ASSERT_EQ(o.exit_code(), 0) << o.Describe();
  EXPECT_EQ(o.out, "") << "the secrets go to the file only";
  EXPECT_EQ(FileMode(file), 0600u);
  // The address needs no quoting and stands bare, while the password opens with a single quote.
  EXPECT_THAT(ReadFile(file), StartsWith("export ADMIN_EMAIL=k6-admin@example.test\nexport ADMIN_PASSWORD='"));
  EXPECT_THAT(SourcedValues(file), ElementsAre("k6-admin@example.test", kPassword, kUID, "unset"));
  EXPECT_THAT(dir.Names(), ElementsAre("admin.env")) << "no temporary file stays, and sourcing ran nothing";

  // The same file is written again in the other form, over the first result. The uid is not
  // compared this time, because these peers have already given out their first number.
  args.insert(args.end(), {"-output", "json"});
  ASSERT_EQ(RunBrimwell(args).exit_code(), 0);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(file))["ADMIN_PASSWORD"], kPassword);
}

TEST(OutputFileRunTest, AFailedRunLeavesNoFileAndKeepsAnOldOne) {
  ScratchDir dir;
  const std::string kept = dir / "kept.env";
  std::ofstream(kept) << "export ADMIN_EMAIL=from-the-last-run\n";
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  // Confirm is the step that fails, so the run has already registered its account and is well
  // under way when it must leave the files alone.
  ASSERT_TRUE(peers.SetFaults(nlohmann::json::parse(R"({"confirm":{"status":500}})")));
  for (const std::string& file : {dir / "new.env", kept}) {
    SCOPED_TRACE(file);
    std::vector<std::string> args = PeerArgs(peers);
    args.insert(args.end(), {"-dry-run", "-output-file", file});
    Outcome o = RunBrimwell(args);
    EXPECT_EQ(o.exit_code(), 1) << o.Describe();
    EXPECT_THAT(LastMessage(o.err), StartsWith("[brimwell] register/confirm: "));
  }
  // A single check for two things: new.env was never created, and no temporary file was left
  // beside kept.env.
  EXPECT_THAT(dir.Names(), ElementsAre("kept.env"));
  EXPECT_EQ(ReadFile(kept), "export ADMIN_EMAIL=from-the-last-run\n");
}

// A password that needs every kind of shell quoting, and blanks inside.
const char kDotenvPassword[] = "p'a\"s s $HOME $(touch ran) \\n #no-comment a=b \xE2\x82\xAC";

// What a strict KEY=VALUE reader takes from `file`, in the form of
// SourcedValues: the four values, "unset" for a missing tenant id.
std::vector<std::string> DotenvValues(const std::string& file) {
  const std::string text = ReadFile(file);
  testsupport::DotenvRead read = testsupport::ReadDotenvStrictly(text);
  // The checks in this function are EXPECT and not ASSERT, because a fatal googletest assertion
  // can only stand in a function that returns void.
  EXPECT_EQ(read.error, "") << text;
  const std::vector<std::string> keys = {"ADMIN_EMAIL", "ADMIN_PASSWORD", "ADMIN_UID", "ADMIN_TENANT_ID"};
  std::vector<std::string> values;
  // Bounded by both lists, so a file with too many entries cannot read past `keys`; the counts
  // below then report it. The position matters too: each entry must carry the key expected at its
  // place.
  for (size_t i = 0; i < read.entries.size() && i < keys.size(); ++i) {
    EXPECT_EQ(read.entries[i].first, keys[i]) << text;
    values.push_back(read.entries[i].second);
  }
  EXPECT_GE(read.entries.size(), 3u) << text;
  EXPECT_LE(read.entries.size(), 4u) << text;
  // Brings a dry run's three values to the same four as SourcedValues, so that the two forms can
  // be compared as whole vectors.
  if (values.size() == 3) values.push_back("unset");
  return values;
}

TEST(DotenvOutputTest, FileReadsBackToTheValuesOfTheExportLines) {
  testsupport::TestDatabase db;
  ASSERT_TRUE(db.ok());
  ScratchDir dir;
  for (bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "full run");
    // Each form from a fresh peers process, so that both get the same uid.
    std::vector<std::string> got[2];
    // Both forms use the same database and the same arguments apart from -output and the file
    // name, so a difference between the two results can only come from how they are written or
    // read back.
    for (const std::string form : {"shell", "dotenv"}) {
      PeersProcess peers({"--uid-template", kUIDTemplate, "--mongo-uri", testsupport::ServerURI(), "--mongo-db",
                          db.Name()});
      ASSERT_TRUE(peers.ok()) << peers.Log();
      const std::string file = dir / ("admin." + form);
      std::vector<std::string> args = PeerArgs(peers);
      args.insert(args.end(), {"-password", kDotenvPassword, "-mongo-host", db.Conf().Host, "-mongo-port",
                               std::to_string(db.Conf().Port), "-mongo-db", db.Name(), "-output", form,
                               "-output-file", file});
      if (dry) args.push_back("-dry-run");
      Outcome o = RunBrimwell(args, {}, milliseconds(90000));
      ASSERT_EQ(o.exit_code(), 0) << o.Describe();
      EXPECT_THAT(o.out + o.err, Not(HasSubstr(kDotenvPassword)));
      EXPECT_EQ(FileMode(file), 0600u);
      // The comparison serves as the index: false is 0 for shell, true is 1 for dotenv. Each file
      // is read back by its own kind of reader.
      got[form == "dotenv"] = form == "dotenv" ? DotenvValues(file) : SourcedValues(file);
    }
    // In the full run this also requires both runs to report the same tenant id. The checks after
    // it compare with the known values, since two forms that were wrong in the same way would
    // still be equal.
    EXPECT_EQ(got[1], got[0]);
    ASSERT_EQ(got[0].size(), 4u);
    EXPECT_EQ(got[0][1], kDotenvPassword);
    EXPECT_EQ(got[0][2], kUID);
    if (!dry) {
      EXPECT_THAT(got[0][3], MatchesRegex("tn_[0-9a-f]{12}"));
    }
  }
  // The second pass reuses both names, so two files remain after four runs, with no temporary file
  // among them.
  EXPECT_THAT(dir.Names(), ::testing::UnorderedElementsAre("admin.shell", "admin.dotenv"));
}

// A uid that a dotenv line cannot carry ends the run as soon as it arrives:
// the mailbox is not asked and nothing is written.
TEST(DotenvOutputTest, UnusableUidFromTheServiceEndsTheRunBeforeTheMailbox) {
  ScratchDir dir;
  // The blank after {n} ends up at the end of the uid: the first one is "k610000000 ".
  PeersProcess peers({"--uid-template", "k6{n} "});
  ASSERT_TRUE(peers.ok());
  std::vector<std::string> args = PeerArgs(peers);
  args.insert(args.end(), {"-dry-run", "-output", "dotenv", "-output-file", dir / "admin.env"});
  Outcome o = RunBrimwell(args);
  EXPECT_EQ(o.exit_code(), 1) << o.Describe();
  EXPECT_EQ(LastMessage(o.err), "[brimwell] register: uid \"k610000000 \" cannot be written as -output dotenv: it "
                                "ends with a blank, which readers trim");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(peers.Stats()["search"], 1) << "only the reading of the mailbox before the registration";
  EXPECT_THAT(dir.Names(), IsEmpty());
}

// Arguments that cannot be used end the run with status 2 before any request
// to the peers or the store.
TEST(RefusedArgumentsTest, StatusTwoBeforeAnyNetworkAccess) {
  ScratchDir dir;
  std::ofstream(dir / "file") << "x";
  const struct {
    std::vector<std::string> args;
    std::string message;  // a part of standard error
    bool usage;           // whether the usage listing follows
  } cases[] = {
      {{"extra", "-dry-run"}, "unexpected argument \"extra\"", true},
      {{"-dry-run", "false"}, "unexpected argument \"false\"", true},
      {{"--", "-dry-run"}, "unexpected argument \"-dry-run\"", true},
      {{"-output", "yaml"}, "invalid value \"yaml\" for option -output", true},
      {{"-output", "k8s-secret", "-k8s-secret-name", "Admins"}, "invalid value \"Admins\" for option -k8s-secret-name",
       true},
      {{"-output", "dotenv", "-password", "Secret-Pw "}, "-output dotenv: the -password value ends with a blank", true},
      {{"-output", "dotenv", "-email", "k6@example.test\r"}, "the -email value holds a control character", true},
      {{"-output-file", dir / "missing/admin.env"}, "[brimwell] output file: cannot create a file in", false},
      {{"-output-file", dir / "file/admin.env"}, "admin.env: Not a directory", false},
      {{"-output-file", dir / ""}, "[brimwell] output file: ", false},
  };
  PeersProcess peers;
  ASSERT_TRUE(peers.ok());
  ListeningPort store;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = PeerArgs(peers);
    args.insert(args.end(), {"-mongo-host", "127.0.0.1", "-mongo-port", std::to_string(store.port())});
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = RunBrimwell(args);
    EXPECT_EQ(o.exit_code(), 2) << o.Describe();
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_THAT(o.err, Not(HasSubstr("Secret-Pw")));
    EXPECT_EQ(o.err.find("Usage of brimwell:") != std::string::npos, c.usage) << o.err;
  }
  EXPECT_EQ(peers.Stats()["register"], 0);
  EXPECT_EQ(peers.Stats()["search"], 0);
  EXPECT_FALSE(store.Contacted());
  EXPECT_THAT(dir.Names(), ElementsAre("file"));
}

}  // namespace
}  // namespace brimwell::cli_test
