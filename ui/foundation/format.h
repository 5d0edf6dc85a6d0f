// Times, counts and connection endpoints as the user interface shows them,
// in the current language, and the wildcard match of program paths.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win.h"
#include "shared/events.h"

// Times are FILETIME values (100-ns units since 1601, UTC). Every function
// that converts one gives the empty text when Windows cannot.

// "2026-03-07 14:05:09" in local time.
std::wstring FormatLocalDateTime(uint64_t fileTime);
// A local date in the current language's short date format.
std::wstring FormatDate(const SYSTEMTIME& local);
// "14:05:09" in local time, after the short date when asked.
std::wstring FormatLocalTime(uint64_t fileTime, bool withDate);
// "Today", "Yesterday" or the short date; never a time of day.
std::wstring FormatDayTime(uint64_t fileTime);
// The remote end of a blocked connection: "10.0.0.5:443", "[fe80::1]:53",
// the address alone without a port, "—" without an address.
std::wstring FormatEndpoint(const BlockedEvent& event);
// Decimal digits grouped in threes with the language's separator.
std::wstring FormatCount(int64_t n);
// As FormatEndpoint; an inbound connection shows no port.
std::wstring FormatAllowedEndpoint(const AllowedConn& connection);
// The translated name of the connection's well-known port, or empty.
std::wstring DescribeAllowedPort(const AllowedConn& connection);
// "just now", "5 min ago", "3 h ago", "2 days ago".
std::wstring TimeAgo(uint64_t fileTime);
// '*' matches any run and '?' any one character, neither across '\';
// only A-Z and a-z are the same letter in both cases.
bool WildcardMatch(const wchar_t* pattern, const wchar_t* text);
