// DOS device names of the machine's volumes.
#pragma once

#include "platform/base/win_types.h"

// The NT device behind a drive ("C:" -> "\Device\HarddiskVolume1") as a list
// ending in two zeros; returns the characters stored, or 0 with
// ERROR_FILE_NOT_FOUND (no such device) or ERROR_INSUFFICIENT_BUFFER. A null
// name lists every device name instead.
DWORD QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax);

// The root of every drive ("C:\", then the others in order), each ended by a
// zero and the list by another. Returns the characters stored without the
// last zero, or, when the buffer is too small, the size it needs.
DWORD GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer);
