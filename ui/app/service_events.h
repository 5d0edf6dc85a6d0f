// The user interface's reading of the service's event records, and the test
// by which the activity log merges repeats of one connection.
#pragma once

#include "shared/events.h"
#include "shared/json.h"

// An event object as "blocked" events and "get_log" replies carry it.
// Missing members and members of the wrong kind read as empty text, 0, and
// count 1.
BlockedEvent BlockedEventFromJson(const Json& event);
// The same into a record whose texts' room is reused.
void ReadBlockedEvent(const Json& event, BlockedEvent& out);

// Two records of one connection: time, local address and count play no
// part, nor the port on the connection's own side.
bool SameConnection(const BlockedEvent& a, const BlockedEvent& b);
