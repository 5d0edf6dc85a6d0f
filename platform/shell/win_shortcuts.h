// Shell links (.lnk files): the ShellLink class and the two interfaces that
// load one and read its target.
#pragma once

#include "platform/base/win_types.h"
#include "platform/com/win_com.h"
#include "platform/files/win_find.h"

typedef const OLECHAR* LPCOLESTR;

#define STGM_READ 0x00000000L

#define SLGP_SHORTPATH 0x1
#define SLGP_UNCPRIORITY 0x2
#define SLGP_RAWPATH 0x4  // the target as stored, %VARIABLES% not expanded

// {00021401-0000-0000-C000-000000000046}
extern const CLSID CLSID_ShellLink;
// {000214F9-0000-0000-C000-000000000046}
inline constexpr IID IID_IShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {0000010B-0000-0000-C000-000000000046}
inline constexpr IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IShellLinkW : public IUnknown {
public:
    // The target into `file` (cut to `size` - 1 characters); S_FALSE with an
    // empty text when the link has no path target.
    virtual HRESULT GetPath(LPWSTR file, int size, WIN32_FIND_DATAW* findData, DWORD flags) = 0;

protected:
    ~IShellLinkW() override = default;
};

class IPersistFile : public IUnknown {
public:
    virtual HRESULT Load(LPCOLESTR fileName, DWORD mode) = 0;

protected:
    ~IPersistFile() override = default;
};
