// Application paths: the text that names what an application entry
// or a rule applies to. "System" (the Windows kernel), "service:<name>",
// "package:<app container name>", or else a program path that may hold
// %VARIABLES% and the wildcards "*" and "?".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/config.h"

bool IsSystemSpec(const std::wstring& spec);
// The kernel's image file, %SystemRoot%\System32\ntoskrnl.exe expanded.
std::wstring SystemImagePath();

bool IsServiceSpec(const std::wstring& spec);
// The service name, trimmed; empty when the text is no service path.
std::wstring ServiceNameOf(const std::wstring& spec);
bool IsPackageSpec(const std::wstring& spec);
// The app container name, trimmed; empty when the text is no package path.
std::wstring PackageNameOf(const std::wstring& spec);

// Whether an address list holds the "$dns" item (any case), which stands for
// the DNS servers in use.
bool HasDnsToken(const std::wstring& list);
// The list rebuilt in its ", " form with "$dns" replaced; an empty
// replacement drops the token.
std::wstring ExpandDnsToken(const std::wstring& list, const std::wstring& replacement);

// One path part lower-cased without its digits, "_", "-" and ".".
std::wstring AppPathStem(const std::wstring& part);
// Whether the new path is the same program moved to another version-numbered
// folder: same depth, exactly one folder differs, both versions of it carry a
// digit and they have the same stem.
bool SameAppAfterUpdate(const std::wstring& previousPath, const std::wstring& newPath);

// Removes the entries whose temporary permission has ended (their expiry has
// come, or they were to last until a restart that has happened) and returns
// them in their order. Times are FILETIME values.
std::vector<AppEntry> ExpiredApps(Config& config, int64_t now, int64_t bootTime);
