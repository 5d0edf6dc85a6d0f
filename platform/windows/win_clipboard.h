// The clipboard: text in CF_UNICODETEXT, shared by the session.
#pragma once

#include "platform/base/win_memory.h"
#include "platform/windows/win_user.h"

#define CF_TEXT 1
#define CF_UNICODETEXT 13
#define ERROR_CLIPBOARD_NOT_OPEN 1418L

BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
BOOL EmptyClipboard();
// The system owns the memory from then on.
HANDLE SetClipboardData(UINT format, HANDLE memory);
// The clipboard's own memory, valid until the clipboard is closed.
HANDLE GetClipboardData(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);
