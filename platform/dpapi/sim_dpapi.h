// The simulated machine's DPAPI secrets, for tests and the tool. Internal to
// the platform layer; the system's code sees only win.h.
#pragma once

#include <string>

namespace winsim {

// Host path of the user's secret (made on first use): machine/dpapi/<SID>.key,
// readable by its owner only. Each machine makes its own, so a blob opens
// neither for another user nor on another machine.
std::string DpapiSecretPath(const std::wstring& sid);

}  // namespace winsim
