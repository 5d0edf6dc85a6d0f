// The little of GDI the windows use: a window's device context for its
// frame, stock brushes and filling a rectangle.
#pragma once

#include "platform/windows/win_user.h"

typedef HANDLE HGDIOBJ;

#define WHITE_BRUSH 0
#define GRAY_BRUSH 2
#define BLACK_BRUSH 4
#define NULL_BRUSH 5

HGDIOBJ GetStockObject(int object);
// The whole window's device context, frame included. Windows here have no
// frame, so what is painted outside the client area is not shown anywhere.
HDC GetWindowDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
