// What the firewall saw on the network, as the service keeps it and as the
// user interface receives it. The JSON member names and the rule of leaving
// out empty members are the contract between the two programs.
#pragma once

#include <cstdint>
#include <string>

#include "shared/json.h"

// One blocked connection, or a run of equal ones merged into it.
struct BlockedEvent {
    int64_t time = 0;          // FILETIME, UTC
    std::wstring app;          // program as shown to the user; may be empty
    int32_t direction = 0;     // 1 inbound, 0 outbound
    int32_t protocol = 0;      // IP protocol number
    std::wstring local_addr;   // textual IPv4 or IPv6 address
    std::wstring remote_addr;
    int32_t local_port = 0;
    int32_t remote_port = 0;
    std::wstring reason;       // "app", "rule" or "default"
    std::wstring rule;         // the blocking rule's name when known
    std::wstring package_sid;  // app package SID text, else empty
    std::wstring service;      // Windows service name, else empty
    int32_t count = 1;         // how many equal events this record stands for
};

// One kind of allowed connection, counted over time.
struct AllowedConn {
    std::wstring app;
    std::wstring package_sid;  // empty unless an app package
    int32_t direction = 0;     // 1 inbound, 0 outbound
    int32_t protocol = 0;
    std::wstring remote_addr;
    int32_t remote_port = 0;
    int64_t first = 0;         // FILETIME of the first connection counted
    int64_t last = 0;          // FILETIME of the latest connection counted
    int64_t count = 1;
    std::wstring rule;         // the allow rule that let it through, when known
};

// Members in a fixed order; "rule", "package_sid" and "service" only when not
// empty, "count" only from 2 on.
Json BlockedEventToJson(const BlockedEvent& event);
// The same object as BlockedEventToJson(event).Dump(), appended to `out`
// without building the tree: every blocked connection is published as one.
void AppendBlockedEventJson(std::string& out, const BlockedEvent& event);
// Members in a fixed order; "package_sid" and "rule" only when not empty.
Json AllowedConnToJson(const AllowedConn& connection);
