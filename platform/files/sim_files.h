// Test controls of the simulated file system; the system's code never
// includes this.
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace winsim::files {

// WriteFile on files of this process whose path ends with `nameEnd` (case
// ignored) fails with `error` (ERROR_DISK_FULL, 112, for a full disk) and
// writes nothing, until cleared.
void FailWrites(const std::wstring& nameEnd, DWORD error);
void ClearWriteFailures();

// The failure for a write to this path, if one is switched on.
bool WriteFailureFor(const std::wstring& windowsPath, DWORD& error);

}  // namespace winsim::files
