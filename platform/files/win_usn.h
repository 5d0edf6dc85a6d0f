// Device I/O controls: the update sequence number (change-journal record)
// of a file.
#pragma once

#include "platform/base/win_types.h"

typedef LONGLONG USN;

#define FILE_DEVICE_FILE_SYSTEM 0x00000009
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define CTL_CODE(deviceType, function, method, access) \
    (((deviceType) << 16) | ((access) << 14) | ((function) << 2) | (method))
#define FSCTL_READ_FILE_USN_DATA CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 58, METHOD_NEITHER, FILE_ANY_ACCESS)

#define ERROR_JOURNAL_NOT_ACTIVE 1179L

#define USN_REASON_CLOSE 0x80000000u

// Optional input of FSCTL_READ_FILE_USN_DATA; without it a version 2 record
// is returned.
struct READ_FILE_USN_DATA {
    WORD MinMajorVersion;
    WORD MaxMajorVersion;
};

struct FILE_ID_128 {
    BYTE Identifier[16];
};

// FileName holds FileNameLength bytes of UTF-16 at FileNameOffset, as on
// Windows, whatever the width of WCHAR: read it as char16_t units.
struct USN_RECORD_V2 {
    DWORD RecordLength;
    WORD MajorVersion;
    WORD MinorVersion;
    DWORDLONG FileReferenceNumber;
    DWORDLONG ParentFileReferenceNumber;
    USN Usn;
    LARGE_INTEGER TimeStamp;
    DWORD Reason;
    DWORD SourceInfo;
    DWORD SecurityId;
    DWORD FileAttributes;
    WORD FileNameLength;
    WORD FileNameOffset;
    WCHAR FileName[1];
};

struct USN_RECORD_V3 {
    DWORD RecordLength;
    WORD MajorVersion;
    WORD MinorVersion;
    FILE_ID_128 FileReferenceNumber;
    FILE_ID_128 ParentFileReferenceNumber;
    USN Usn;
    LARGE_INTEGER TimeStamp;
    DWORD Reason;
    DWORD SourceInfo;
    DWORD SecurityId;
    DWORD FileAttributes;
    WORD FileNameLength;
    WORD FileNameOffset;
    WCHAR FileName[1];
};

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);
