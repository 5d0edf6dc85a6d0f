// Test and tool controls of the simulated registry; the system's code never
// includes this. Key paths name their root: "HKLM\...", "HKU\<SID>\..." or
// "HKCU\..." (the calling identity's hive); long root names work too.
// Direct access skips the rights checks and the failure switch.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/registry/win_registry.h"

namespace winsim::reg {

// The next `count` writes through the registry functions (-1: every write
// until cleared) fail with `error` and change nothing.
void FailWrites(LSTATUS error, int count = -1);
void ClearWriteFailures();

// String data as stored: UTF-16LE, whatever the host's wchar_t.
std::string ToUtf16(const std::wstring& text);
std::wstring FromUtf16(const std::string& bytes);

// `data` is the stored form (strings in UTF-16LE, terminator included when
// wanted); missing keys are created. False for a path naming no hive.
bool PutValue(const std::wstring& keyPath, const std::wstring& name, DWORD type, const std::string& data);
bool PutString(const std::wstring& keyPath, const std::wstring& name, const std::wstring& text, DWORD type = REG_SZ);
bool PutDword(const std::wstring& keyPath, const std::wstring& name, DWORD value);
bool PutQword(const std::wstring& keyPath, const std::wstring& name, ULONGLONG value);

bool GetValue(const std::wstring& keyPath, const std::wstring& name, DWORD& type, std::string& data);
// A string value up to its first terminator.
bool GetString(const std::wstring& keyPath, const std::wstring& name, std::wstring& text);
bool GetDword(const std::wstring& keyPath, const std::wstring& name, DWORD& value);
bool GetQword(const std::wstring& keyPath, const std::wstring& name, ULONGLONG& value);

bool KeyExists(const std::wstring& keyPath);
bool DeleteValue(const std::wstring& keyPath, const std::wstring& name);
// Deletes the key with everything below it.
bool DeleteKey(const std::wstring& keyPath);
// Names in enumeration order.
std::vector<std::wstring> SubkeyNames(const std::wstring& keyPath);
std::vector<std::wstring> ValueNames(const std::wstring& keyPath);

}  // namespace winsim::reg
