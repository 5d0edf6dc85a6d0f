// Test controls of the simulated named pipes; the system's code never
// includes this.
#pragma once

namespace winsim::pipes {

// The next client open of this process ends the process with `exitCode`
// once it has taken a listening instance and before it connects to it: a
// client killed on its way to the server.
void DieAfterTakingInstance(int exitCode);

// While on, DisconnectNamedPipe of a connected server instance and the close
// of such an instance's last handle wait in this process until it is turned
// off, whatever cancels meanwhile: the end of a connection that takes long.
void HoldServerEnds(bool hold);

}  // namespace winsim::pipes
