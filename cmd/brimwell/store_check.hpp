// The check that opens a full run: the store must be usable before the run
// registers anyone, so that a wrong address, login or certificate leaves no
// account behind.
#pragma once

#include <string_view>

#include "internal/library/context/context.hpp"
#include "internal/library/mongo/option.hpp"

namespace brimwell::cmd {

// Opens a store handle on `collection`, the one the store phase reads first
// (connection string, client, ping of a primary, with their log lines), and
// checks that the login may use
// conf.Database. On failure writes the store layer's message as one line to
// standard error and ends the process with status 2. The client stays for
// the handles the store phase opens later.
void mustReachStore(const context::Context& ctx, const mongo::Conf& conf, std::string_view collection);

}  // namespace brimwell::cmd
