// The simulated machine's extra trusted root certificates for WinHTTP, as an
// administrator would add a root to the machine's store: every process of
// the machine trusts them beside the host's own store. Tests name their own
// certificate authority here; the system's code sees only win.h.
#pragma once

#include <string>

namespace winsim {

// Replaces the extra roots with the PEM certificates given; an empty text
// removes them. False when the text holds no certificate or the file cannot
// be written.
bool SetExtraTrustedRoots(const std::string& pem, std::string* error = nullptr);
// The PEM text of the extra roots; empty when there are none.
std::string ExtraTrustedRoots();

}  // namespace winsim
