// The clipboard, shared by the session: text in CF_UNICODETEXT, and the data
// of registered formats (RegisterClipboardFormatW), such as Windows' own
// "ExcludeClipboardContentFromMonitorProcessing",
// "CanIncludeInClipboardHistory" and "CanUploadToCloudClipboard".
#pragma once

#include "platform/base/win_memory.h"
#include "platform/windows/win_user.h"

#define CF_TEXT 1
#define CF_UNICODETEXT 13
#define ERROR_CLIPBOARD_NOT_OPEN 1418L

BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
BOOL EmptyClipboard();
// The system owns the memory from then on. Fails after the clipboard was
// emptied by a program that opened it without a window (it has no owner).
// Text and registered formats; other standard formats are not offered here.
HANDLE SetClipboardData(UINT format, HANDLE memory);
// The clipboard's own memory, valid until the clipboard is closed.
HANDLE GetClipboardData(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);
// Registered formats share their numbers (0xC000 to 0xFFFF) with registered
// window messages of the same name.
UINT RegisterClipboardFormatW(LPCWSTR name);
int GetClipboardFormatNameW(UINT format, LPWSTR name, int maxCount);
