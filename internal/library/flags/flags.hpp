// A small command-line option parser.
//
// Syntax: an option is one or two dashes and its name, followed by its value
// either as the next argument ("-base URL") or after "=" in the same argument
// ("-base=URL"). A boolean option is set by its name alone; it takes a value
// only after "=" ("-dry-run=false"), never from the next argument. Parsing
// stops at the first argument that is not an option ("-" alone and "" count
// as such) or after "--"; what follows is left unparsed. "-h" and "-help"
// (with either number of dashes) ask for the usage listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/library/errors/errors.hpp"
#include "internal/library/errors/result.hpp"

namespace brimwell::flags {

// Returned by FlagSet::Parse when the usage listing was asked for.
extern const errors::Error ErrHelp;

// An integer in the usual base-prefix syntax: optional sign, then decimal,
// "0x"/"0X" hexadecimal, "0o"/"0O" or a leading "0" octal, "0b"/"0B" binary.
// Underscores may separate digits, or a base prefix from a digit. Fails with
// "parse error" or "value out of range" (signed 64 bits).
errors::Result<int64_t> ParseInt(std::string_view s);

// "1", "t", "T", "true", "TRUE", "True" and "0", "f", "F", "false", "FALSE",
// "False"; nothing else.
std::optional<bool> ParseBool(std::string_view s);

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each definer stores `def` in `holder` at once and binds `holder` to the
  // option `name`. Holders must outlive the set.
  void String(std::string& holder, std::string name, std::string def, std::string usage);
  // Like String, but the usage listing does not show the default.
  void SecretString(std::string& holder, std::string name, std::string def, std::string usage);
  void Int64(int64_t& holder, std::string name, int64_t def, std::string usage);
  void Bool(bool& holder, std::string name, bool def, std::string usage);

  // Makes the listing show `why` in the line of the defined option `name`,
  // in place of its default: for a default that cannot be used.
  void NoDefault(std::string_view name, std::string why);

  // Parses `args` (the program name not included) into the holders. Returns
  // ErrHelp, or an error naming the offending argument, at the first problem;
  // holders set before it keep their new values.
  errors::Error Parse(const std::vector<std::string>& args);

  // The arguments after the point where parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // Whether the last Parse set the option `name` (given on the command
  // line), whatever the value; false for an option left at its default.
  bool Given(std::string_view name) const;

  // The listing of the options in definition order, with usage texts and
  // defaults as defined; ends with a newline.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::variant<std::string*, int64_t*, bool*> holder;
    std::string defaultText;  // as the listing shows it; empty when hidden
    std::string noDefault;    // why there is none to show, or empty
  };

  const Flag* Find(std::string_view name) const;
  errors::Error Set(const Flag& flag, std::string_view value) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> given_;  // the options the last Parse set, in the order given
};

}  // namespace brimwell::flags
