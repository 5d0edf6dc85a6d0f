// File icons of the shell: the system image list, its index of a file's
// icon, the list's icons at a size, and icon handles.
#pragma once

#include "platform/base/win_types.h"
#include "platform/com/win_com.h"
#include "platform/windows/win_user.h"

#define SHGFI_SYSICONINDEX 0x000004000u
#define SHGFI_USEFILEATTRIBUTES 0x000000010u

#define SHIL_LARGE 0x0       // 32 by 32
#define SHIL_SMALL 0x1       // 16 by 16
#define SHIL_EXTRALARGE 0x2  // 48 by 48
#define SHIL_SYSSMALL 0x3
#define SHIL_JUMBO 0x4       // 256 by 256

#define ILD_NORMAL 0x00000000u
#define ILD_TRANSPARENT 0x00000001u

struct SHFILEINFOW {
    HICON hIcon;
    int iIcon;
    DWORD dwAttributes;
    WCHAR szDisplayName[MAX_PATH];
    WCHAR szTypeName[80];
};

// With SHGFI_SYSICONINDEX: iIcon is the file's index in the system image
// list and the result is non-zero; 0 when the file cannot be read. With
// SHGFI_USEFILEATTRIBUTES the file is not touched: its name and the given
// attributes choose the icon of its kind.
DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD fileAttributes, SHFILEINFOW* info, UINT infoSize, UINT flags);

// {46EB5926-582E-4017-9FDF-E8998DAA0950}
inline constexpr IID IID_IImageList = {0x46EB5926, 0x582E, 0x4017, {0x9F, 0xDF, 0xE8, 0x99, 0x8D, 0xAA, 0x09, 0x50}};

class IImageList : public IUnknown {
public:
    // A new icon of the list's size; the caller destroys it with DestroyIcon.
    virtual HRESULT GetIcon(int i, UINT flags, HICON* icon) = 0;
    virtual HRESULT GetIconSize(int* cx, int* cy) = 0;
    virtual HRESULT GetImageCount(int* count) = 0;

protected:
    ~IImageList() override = default;
};

// The system image list of one size (SHIL_*), shared by the process.
HRESULT SHGetImageList(int imageList, REFIID riid, void** object);

BOOL DestroyIcon(HICON icon);
