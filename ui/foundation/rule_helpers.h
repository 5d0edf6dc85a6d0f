// How the user interface names protocols and ports, summarises rules and
// explains why a connection was blocked, and the tests of application
// app paths it needs. Pure functions apart from the current language
// and the environment.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config.h"
#include "shared/events.h"

// "TCP", "UDP", ... ; empty for 0 (any protocol); else the number.
std::wstring ProtocolName(uint32_t protocol);
// The English description (a translation key) of a well-known port, or empty.
std::wstring DescribePort(uint32_t protocol, int32_t port);
// Whether the text is one address or network inside the private, link-local
// or loopback networks.
bool IsLocalOnlyList(const std::wstring& address);
// "IKEEXT" or "SstpSvc" for the service SID of a VPN service, else empty.
std::wstring VpnServiceNameForSid(const std::wstring& sid);
// "service:" and the name, trimmed.
std::wstring MakeServiceSpec(const std::wstring& serviceName);
// The Windows kernel, or the shared service host svchost.exe.
bool IsSystemOrSvchost(const std::wstring& spec);
// A program below %SystemDrive%\Users\.
bool IsUserProfilePath(const std::wstring& spec);
// The name to show for a rule name (translated).
std::wstring SpecialAppName(const std::wstring& ruleName);
// One line: action · direction · protocol and ports · addresses · application · user.
std::wstring RuleSummary(const Rule& rule);
// The account a SID names ("DOMAIN\\name"), or empty when none.
std::wstring AccountNameForSid(const std::wstring& sid);
// Why the connection was blocked, in words.
std::wstring BlockReasonText(const BlockedEvent& event);
