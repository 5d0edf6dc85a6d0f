// Test controls of the simulated named pipes; the system's code never
// includes this.
#pragma once

namespace winsim::pipes {

// The next client open of this process ends the process with `exitCode`
// once it has taken a listening instance and before it connects to it: a
// client killed on its way to the server.
void DieAfterTakingInstance(int exitCode);

}  // namespace winsim::pipes
