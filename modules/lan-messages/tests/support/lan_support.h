// Helpers of the module's tests: groups from fixed secrets, message values
// and datagrams made the way a peer makes them.
#pragma once

#include <cstdint>
#include <string>

#include "modules/lan-messages/crypto.h"
#include "modules/lan-messages/net.h"
#include "shared/json.h"

namespace lantest {

// A group whose 15 secret bytes are all `seed`.
lan::ChatGroup FixedGroup(uint8_t seed, const std::wstring& name = L"Team");

// {"t":"msg",...} as a peer sends it.
Json MessageValue(const std::string& id, const std::string& from, const std::string& name, int64_t ts,
                  const std::string& text);
Json AckValue(const std::string& id, const std::string& of, const std::string& from, const std::string& name,
              int64_t ts);

// A sealed datagram of any plaintext (not necessarily JSON).
std::string SealRaw(const lan::ChatGroup& group, const std::string& plain);
std::string Seal(const lan::ChatGroup& group, const Json& value);

// The plaintext of a datagram sealed for the group, or false.
bool OpenDatagram(const lan::ChatGroup& group, const std::string& datagram, Json& value);

// Feeds a datagram to the transport's checks.
void Feed(lan::ChatNet& net, const std::string& datagram);

// 16 hex digits made from a number.
std::string HexId(uint64_t n);

}  // namespace lantest
