// The real service program as the benchmarks that start it use it: one
// request over its pipe, as the user interface sends it, and its install,
// start and removal on the simulated machine this process points at.
#pragma once

#include <string>
#include <vector>

namespace bench {

// One request and its reply (one connection per request); false when the
// pipe could not be opened or the reply not read.
bool PipeRequest(const std::string& request, std::string& reply);

// Waits until the service answers a status (its start, the first apply
// included, is then done); false after `timeoutMs`.
bool WaitForServiceStatus(int timeoutMs);

// Runs the service program (BRACKMOOR_SVC) with `args` as an administrator
// on the machine at `root`; true when it ended with 0.
bool RunServiceProgram(const std::string& root, const std::vector<std::string>& args);

}  // namespace bench
