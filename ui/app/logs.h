// The service's two records as the user interface keeps them: the blocked
// connections of a "get_log" reply and the allowed connections of a
// "get_allowed" reply.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "shared/events.h"
#include "shared/json.h"

// Allowed connections kept of one reply, as many as the service records.
constexpr size_t kAllowedLimit = 5000;

// The reply's "events", in its order, into `log`, whose records' room is
// reused; of more than kLogLimit only the newest. No "events" array: empty.
void ReadLogReply(const Json& reply, std::vector<BlockedEvent>& log);
// One element of "connections"; missing or mistyped members read as empty
// text or 0.
AllowedConn AllowedConnFromJson(const Json& connection);
// The reply's "connections", in its order, at most kAllowedLimit; made even
// when there are none.
std::shared_ptr<std::vector<AllowedConn>> ReadAllowedReply(const Json& reply);
