// The common item dialogs for opening and saving files (IFileOpenDialog,
// IFileSaveDialog) and the shell items they hand back. Every documented
// member is declared in its documented order; the dialog of this machine
// offers those a program uses to pick one file-system item (the others fail
// with E_NOTIMPL).
#pragma once

#include "platform/base/win_types.h"
#include "platform/com/win_com.h"
#include "platform/windows/win_user.h"

#ifndef ERROR_CANCELLED
#define ERROR_CANCELLED 1223L
#endif

typedef DWORD FILEOPENDIALOGOPTIONS;
#define FOS_OVERWRITEPROMPT 0x00000002
#define FOS_STRICTFILETYPES 0x00000004
#define FOS_NOCHANGEDIR 0x00000008
#define FOS_PICKFOLDERS 0x00000020
#define FOS_FORCEFILESYSTEM 0x00000040
#define FOS_ALLNONSTORAGEITEMS 0x00000080
#define FOS_NOVALIDATE 0x00000100
#define FOS_ALLOWMULTISELECT 0x00000200
#define FOS_PATHMUSTEXIST 0x00000800
#define FOS_FILEMUSTEXIST 0x00001000
#define FOS_CREATEPROMPT 0x00002000
#define FOS_SHAREAWARE 0x00004000
#define FOS_NOREADONLYRETURN 0x00008000
#define FOS_NOTESTFILECREATE 0x00010000
#define FOS_HIDEMRUPLACES 0x00020000
#define FOS_HIDEPINNEDPLACES 0x00040000
#define FOS_NODEREFERENCELINKS 0x00100000
#define FOS_OKBUTTONNEEDSINTERACTION 0x00200000
#define FOS_DONTADDTORECENT 0x02000000
#define FOS_FORCESHOWHIDDEN 0x10000000
#define FOS_DEFAULTNOMINIMODE 0x20000000
#define FOS_FORCEPREVIEWPANEON 0x40000000
#define FOS_SUPPORTSTREAMABLEITEMS 0x80000000

enum SIGDN : int {
    SIGDN_NORMALDISPLAY = 0,
    SIGDN_PARENTRELATIVEPARSING = static_cast<int>(0x80018001),
    SIGDN_DESKTOPABSOLUTEPARSING = static_cast<int>(0x80028000),
    SIGDN_PARENTRELATIVEEDITING = static_cast<int>(0x80031001),
    SIGDN_DESKTOPABSOLUTEEDITING = static_cast<int>(0x8004c000),
    SIGDN_FILESYSPATH = static_cast<int>(0x80058000),
    SIGDN_URL = static_cast<int>(0x80068000),
    SIGDN_PARENTRELATIVEFORADDRESSBAR = static_cast<int>(0x8007c001),
    SIGDN_PARENTRELATIVE = static_cast<int>(0x80080001),
    SIGDN_PARENTRELATIVEFORUI = static_cast<int>(0x80094001),
};
typedef ULONG SFGAOF;
typedef DWORD SICHINTF;
#define SFGAO_FOLDER 0x20000000L
#define SFGAO_FILESYSTEM 0x40000000L
enum FDAP : int { FDAP_BOTTOM = 0, FDAP_TOP = 1 };

struct COMDLG_FILTERSPEC {
    LPCWSTR pszName;
    LPCWSTR pszSpec;
};

// Only passed through: the machine's dialog takes none of them.
class IBindCtx;
class IFileDialogEvents;
class IShellItemFilter;
class IShellItemArray;
class IPropertyStore;
class IPropertyDescriptionList;
class IFileOperationProgressSink;

// {DC1C5A9C-E88A-4DDE-A5A1-60F82A20AEF7}
extern const CLSID CLSID_FileOpenDialog;
// {C0B4E2F3-BA21-4773-8DBA-335EC946EB8B}
extern const CLSID CLSID_FileSaveDialog;
// {B4DB1657-70D7-485E-8E3E-6FCB5A5C1802}
inline constexpr IID IID_IModalWindow = {0xB4DB1657, 0x70D7, 0x485E, {0x8E, 0x3E, 0x6F, 0xCB, 0x5A, 0x5C, 0x18, 0x02}};
// {42F85136-DB7E-439C-85F1-E4075D135FC8}
inline constexpr IID IID_IFileDialog = {0x42F85136, 0xDB7E, 0x439C, {0x85, 0xF1, 0xE4, 0x07, 0x5D, 0x13, 0x5F, 0xC8}};
// {D57C7288-D4AD-4768-BE02-9D969532D960}
inline constexpr IID IID_IFileOpenDialog = {0xD57C7288, 0xD4AD, 0x4768, {0xBE, 0x02, 0x9D, 0x96, 0x95, 0x32, 0xD9, 0x60}};
// {84BCCD23-5FDE-4CDB-AEA4-AF64B83D78AB}
inline constexpr IID IID_IFileSaveDialog = {0x84BCCD23, 0x5FDE, 0x4CDB, {0xAE, 0xA4, 0xAF, 0x64, 0xB8, 0x3D, 0x78, 0xAB}};
// {43826D1E-E718-42EE-BC55-A1E261C37BFE}
inline constexpr IID IID_IShellItem = {0x43826D1E, 0xE718, 0x42EE, {0xBC, 0x55, 0xA1, 0xE2, 0x61, 0xC3, 0x7B, 0xFE}};

class IShellItem : public IUnknown {
public:
    virtual HRESULT BindToHandler(IBindCtx* pbc, REFGUID bhid, REFIID riid, void** ppv) = 0;
    virtual HRESULT GetParent(IShellItem** ppsi) = 0;
    // SIGDN_FILESYSPATH, SIGDN_DESKTOPABSOLUTEPARSING: the full path;
    // SIGDN_NORMALDISPLAY: the name. Freed with CoTaskMemFree.
    virtual HRESULT GetDisplayName(SIGDN sigdnName, LPWSTR* ppszName) = 0;
    virtual HRESULT GetAttributes(SFGAOF sfgaoMask, SFGAOF* psfgaoAttribs) = 0;
    virtual HRESULT Compare(IShellItem* psi, SICHINTF hint, int* piOrder) = 0;

protected:
    ~IShellItem() override = default;
};

class IModalWindow : public IUnknown {
public:
    // Modal: the calling thread's messages are served meanwhile. S_OK when
    // the user chose, HRESULT_FROM_WIN32(ERROR_CANCELLED) when not.
    virtual HRESULT Show(HWND hwndOwner) = 0;

protected:
    ~IModalWindow() override = default;
};

class IFileDialog : public IModalWindow {
public:
    // Once, before Show; the first type is selected unless said otherwise.
    virtual HRESULT SetFileTypes(UINT cFileTypes, const COMDLG_FILTERSPEC* rgFilterSpec) = 0;
    virtual HRESULT SetFileTypeIndex(UINT iFileType) = 0;  // 1-based
    virtual HRESULT GetFileTypeIndex(UINT* piFileType) = 0;
    virtual HRESULT Advise(IFileDialogEvents* pfde, DWORD* pdwCookie) = 0;
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT SetOptions(FILEOPENDIALOGOPTIONS fos) = 0;
    virtual HRESULT GetOptions(FILEOPENDIALOGOPTIONS* pfos) = 0;
    virtual HRESULT SetDefaultFolder(IShellItem* psi) = 0;
    virtual HRESULT SetFolder(IShellItem* psi) = 0;
    virtual HRESULT GetFolder(IShellItem** ppsi) = 0;
    virtual HRESULT GetCurrentSelection(IShellItem** ppsi) = 0;
    virtual HRESULT SetFileName(LPCWSTR pszName) = 0;
    virtual HRESULT GetFileName(LPWSTR* pszName) = 0;
    virtual HRESULT SetTitle(LPCWSTR pszTitle) = 0;
    virtual HRESULT SetOkButtonLabel(LPCWSTR pszText) = 0;
    virtual HRESULT SetFileNameLabel(LPCWSTR pszLabel) = 0;
    virtual HRESULT GetResult(IShellItem** ppsi) = 0;
    virtual HRESULT AddPlace(IShellItem* psi, FDAP fdap) = 0;
    virtual HRESULT SetDefaultExtension(LPCWSTR pszDefaultExtension) = 0;
    virtual HRESULT Close(HRESULT hr) = 0;
    virtual HRESULT SetClientGuid(REFGUID guid) = 0;
    virtual HRESULT ClearClientData() = 0;
    virtual HRESULT SetFilter(IShellItemFilter* pFilter) = 0;

protected:
    ~IFileDialog() override = default;
};

class IFileOpenDialog : public IFileDialog {
public:
    virtual HRESULT GetResults(IShellItemArray** ppenum) = 0;
    virtual HRESULT GetSelectedItems(IShellItemArray** ppsai) = 0;

protected:
    ~IFileOpenDialog() override = default;
};

class IFileSaveDialog : public IFileDialog {
public:
    virtual HRESULT SetSaveAsItem(IShellItem* psi) = 0;
    virtual HRESULT SetProperties(IPropertyStore* pStore) = 0;
    virtual HRESULT SetCollectedProperties(IPropertyDescriptionList* pList, BOOL fAppendDefault) = 0;
    virtual HRESULT GetProperties(IPropertyStore** ppStore) = 0;
    virtual HRESULT ApplyProperties(IShellItem* psi, IPropertyStore* pStore, HWND hwnd,
                                    IFileOperationProgressSink* pSink) = 0;

protected:
    ~IFileSaveDialog() override = default;
};

// A shell item of an existing file or folder given by its full path;
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when nothing is there.
HRESULT SHCreateItemFromParsingName(PCWSTR pszPath, IBindCtx* pbc, REFIID riid, void** ppv);
