// Pop-up (shortcut) menus: built item by item, tracked in a modal loop that
// keeps serving the thread's timers and posted messages, and destroyed.
#pragma once

#include "platform/windows/win_user.h"

#define MF_STRING 0x00000000L
#define MF_ENABLED 0x00000000L
#define MF_UNCHECKED 0x00000000L
#define MF_BYCOMMAND 0x00000000L
#define MF_GRAYED 0x00000001L
#define MF_DISABLED 0x00000002L
#define MF_BITMAP 0x00000004L
#define MF_CHECKED 0x00000008L
#define MF_POPUP 0x00000010L
#define MF_OWNERDRAW 0x00000100L
#define MF_BYPOSITION 0x00000400L
#define MF_SEPARATOR 0x00000800L

#define TPM_LEFTBUTTON 0x0000L
#define TPM_RIGHTBUTTON 0x0002L
#define TPM_LEFTALIGN 0x0000L
#define TPM_CENTERALIGN 0x0004L
#define TPM_RIGHTALIGN 0x0008L
#define TPM_TOPALIGN 0x0000L
#define TPM_VCENTERALIGN 0x0010L
#define TPM_BOTTOMALIGN 0x0020L
#define TPM_NONOTIFY 0x0080L
#define TPM_RETURNCMD 0x0100L

#define WM_INITMENUPOPUP 0x0117
#define WM_UNINITMENUPOPUP 0x0125
#define WM_ENTERMENULOOP 0x0211
#define WM_EXITMENULOOP 0x0212

#define ERROR_INVALID_MENU_HANDLE 1401L
#define ERROR_POPUP_ALREADY_ACTIVE 1446L
#define ERROR_MENU_ITEM_NOT_FOUND 1456L

struct TPMPARAMS {
    UINT cbSize;
    RECT rcExclude;
};
typedef TPMPARAMS* LPTPMPARAMS;

HMENU CreatePopupMenu();
BOOL DestroyMenu(HMENU menu);
// Text items (MF_STRING, "&" marks the access key, "&&" is an ampersand),
// separators, MF_GRAYED/MF_DISABLED and MF_CHECKED. Submenus, owner-drawn
// and bitmap items are not offered here (ERROR_NOT_SUPPORTED).
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text);
// The item drawn in bold that Enter chooses first; -1 for none.
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition);
int GetMenuItemCount(HMENU menu);
// Shows the menu at x, y (screen) owned by `window` and returns when the
// user chose an item or dismissed it: with TPM_RETURNCMD the chosen item's
// identifier (0 when none), else TRUE and a WM_COMMAND posted to the owner.
// One menu at a time per thread (ERROR_POPUP_ALREADY_ACTIVE). A click
// outside the menu dismisses it only while the owner is the foreground
// window, as on Windows.
BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND window, LPTPMPARAMS params);
