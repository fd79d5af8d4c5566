// Starting the driver: once per process, before any use of it, parsing a
// connection string included.
#pragma once

namespace brimwell::mongo {

// Initialises the driver on the first call and drops its own diagnostics
// (debug notes, warnings such as an unsupported option or an unsupported
// endSessions at shutdown), which would land on standard error between the
// tool's lines: the store layer reports failures through its error values
// instead. Safe to call from any thread, any number of times.
void initDriver();

}  // namespace brimwell::mongo
