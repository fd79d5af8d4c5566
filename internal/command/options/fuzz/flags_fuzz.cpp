// The command line: any argument list (NUL bytes separate the arguments)
// parses or fails with a message, never crashes, and every integer the
// parser accepts reads back the same from its decimal text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/command/options/settings.hpp"
#include "internal/library/flags/flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimwell::cmd;
  using brimwell::flags::FlagSet;
  using brimwell::flags::ParseInt;
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size && args.size() <= 64; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }

  Settings settings;
  FlagSet set("brimwell");
  const EnvDefaults env = defineOptions(set, settings);
  brimwell::errors::Error err = set.Parse(args);
  if (err) (void)err.Message();
  if (!err) (void)applyEnvDefaults(set, env);
  if (set.Args().size() > args.size()) std::abort();
  // What was left unparsed is a tail of the arguments.
  for (size_t i = 0; i < set.Args().size(); ++i) {
    if (set.Args()[i] != args[args.size() - set.Args().size() + i]) std::abort();
  }

  for (const auto& a : args) {
    auto n = ParseInt(a);
    if (!n.ok()) continue;
    auto again = ParseInt(std::to_string(*n));
    if (!again.ok() || *again != *n) std::abort();
  }
  return 0;
}
