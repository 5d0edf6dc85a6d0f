// The common file dialogs as the settings export, the import and the
// program picker use them: options, file types, names and folders as
// recorded, the answers a person gives (checked as Windows' dialog checks
// them before it closes), the modal loop serving the caller's messages, and
// the misuse COM reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "platform/machine/sim_clock.h"
#include "platform/processes/sim_process.h"
#include "platform/shell/sim_filedialog.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "platform/windows/sim_windows.h"

namespace {

int g_timers = 0;
int g_ownerInput = 0;
std::vector<WPARAM> g_enables;  // WM_ENABLE's wParam, in order
LRESULT CALLBACK OwnerProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_TIMER) ++g_timers;
    if (m == WM_LBUTTONDOWN || m == WM_KEYDOWN || m == WM_CHAR) ++g_ownerInput;
    if (m == WM_ENABLE) g_enables.push_back(w);
    return DefWindowProcW(h, m, w, l);
}

using winsim::shell::FileDialogAnswer;

class FileDialogsTest : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        setenv("WINSIM_DISPLAY", "headless", 1);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)));
        static ATOM atom = [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = OwnerProc;
            wc.lpszClassName = L"Test.DialogOwner";
            return RegisterClassExW(&wc);
        }();
        ASSERT_NE(atom, 0);
        owner_ = CreateWindowExW(0, L"Test.DialogOwner", L"owner", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                                 nullptr);
        winsim::shell::ClearShownFileDialogs();
        winsim::FreezeClock(true);
    }
    void TearDown() override {
        winsim::shell::SetFileDialogScript(nullptr);
        DestroyWindow(owner_);
        winsim::FreezeClock(false);
        CoUninitialize();
        MachineTest::TearDown();
    }
    // The program's wrapper of the dialogs: true and the path when the user
    // chose a file-system item.
    bool ShowFileDialog(bool save, const wchar_t* title, const wchar_t* folder, const wchar_t* defaultName,
                        std::vector<COMDLG_FILTERSPEC> filters, std::wstring& out, HRESULT* shown = nullptr) {
        IFileDialog* d = nullptr;
        if (FAILED(CoCreateInstance(save ? CLSID_FileSaveDialog : CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IFileDialog, reinterpret_cast<void**>(&d))))
            return false;
        d->SetFileTypes(static_cast<UINT>(filters.size()), filters.data());
        d->SetTitle(title);
        FILEOPENDIALOGOPTIONS o = 0;
        d->GetOptions(&o);
        o |= save ? (FOS_OVERWRITEPROMPT | FOS_PATHMUSTEXIST | FOS_NOREADONLYRETURN) : FOS_FILEMUSTEXIST;
        d->SetOptions(o | FOS_FORCEFILESYSTEM | FOS_DONTADDTORECENT);
        if (save) {
            d->SetDefaultExtension(L"json");
            d->SetFileName(defaultName);
        }
        if (folder && *folder) {
            IShellItem* f = nullptr;
            if (SUCCEEDED(SHCreateItemFromParsingName(folder, nullptr, IID_IShellItem, reinterpret_cast<void**>(&f)))) {
                d->SetFolder(f);
                f->Release();
            }
        }
        HRESULT hr = d->Show(owner_);
        if (shown) *shown = hr;
        bool ok = false;
        if (SUCCEEDED(hr)) {
            IShellItem* item = nullptr;
            if (SUCCEEDED(d->GetResult(&item))) {
                LPWSTR path = nullptr;
                if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
                    out = path;
                    CoTaskMemFree(path);
                    ok = true;
                }
                item->Release();
            }
        }
        d->Release();
        return ok;
    }
    // Answers in turn, one a pass of the dialog's loop.
    static void Answers(std::vector<FileDialogAnswer> answers) {
        auto left = std::make_shared<std::vector<FileDialogAnswer>>(std::move(answers));
        winsim::shell::SetFileDialogScript([left](const winsim::shell::FileDialogShown&) {
            if (left->empty()) return FileDialogAnswer{};
            FileDialogAnswer a = left->front();
            left->erase(left->begin());
            return a;
        });
    }
    static FileDialogAnswer Choose(const std::wstring& path, bool replace = true) {
        return FileDialogAnswer{FileDialogAnswer::Choose, path, replace, 0};
    }
    HWND owner_ = nullptr;
    const std::vector<COMDLG_FILTERSPEC> settings_{{L"Brackmoor settings (*.json)", L"*.json"}};
};

TEST_F(FileDialogsTest, TheExportsSaveDialogTakesTheOfferedNameWhileTheOwnerKeepsWorking) {
    SetTimer(owner_, 1, 1000, nullptr);
    g_timers = 0;
    auto passes = std::make_shared<int>(0);
    winsim::shell::SetFileDialogScript([passes](const winsim::shell::FileDialogShown&) {
        // The user takes a few seconds; the owner's timer goes on meanwhile.
        if (++*passes <= 3) {
            winsim::AdvanceClock(1000);
            return FileDialogAnswer{};
        }
        return Choose(L"");
    });
    std::wstring path;
    ASSERT_TRUE(ShowFileDialog(true, L"Export settings", L"", L"Brackmoor-settings-2025-03-07.json", settings_, path));
    EXPECT_EQ(path, L"C:\\Users\\Administrator\\Desktop\\Brackmoor-settings-2025-03-07.json");
    EXPECT_GE(g_timers, 3);
    auto shown = winsim::shell::ShownFileDialogs();
    ASSERT_EQ(shown.size(), 1u);
    const auto& d = shown[0];
    EXPECT_TRUE(d.save);
    EXPECT_FALSE(d.open);
    EXPECT_EQ(d.owner, owner_);
    EXPECT_EQ(d.title, L"Export settings");
    ASSERT_EQ(d.filters.size(), 1u);
    EXPECT_EQ(d.filters[0].second, L"*.json");
    EXPECT_EQ(d.defaultExtension, L"json");
    const FILEOPENDIALOGOPTIONS wanted = FOS_OVERWRITEPROMPT | FOS_PATHMUSTEXIST | FOS_NOREADONLYRETURN |
                                         FOS_FORCEFILESYSTEM | FOS_DONTADDTORECENT;
    EXPECT_EQ(d.options & wanted, wanted);
    EXPECT_EQ(d.result, path);
}

// A person at the dialog's own window, with the keyboard and the mouse,
// while its owner is disabled: clicks and keys sent to the owner meanwhile
// reach nothing, and the owner hears WM_ENABLE going off and on again.
TEST_F(FileDialogsTest, APersonChoosesAtTheDialogsWindowWhileTheOwnerWaits) {
    PutFile(L"C:\\Exports\\old.json", "{}");
    PutFile(L"C:\\Exports\\notes.txt", "");
    PutFile(L"C:\\Exports\\Sub\\inner.json", "{}");
    // Rows of 24 pixels below the folder line, from y 77; the buttons at
    // the bottom right of the 600 x 460 window (at 96 DPI).
    auto row = [](int k) { return 77 + k * 24 + 12; };
    const POINT save{445, 432}, cancel{535, 432};
    using Input = std::function<void(HWND dialog)>;
    struct Case {
        const char* name;
        std::vector<Input> inputs;
        std::wstring result;  // empty: cancelled
    };
    const Case cases[] = {
        {"a typed name and Enter",
         {[](HWND d) { winsim::SendText(d, L"mine"); }, [](HWND d) { winsim::SendKeyPress(d, VK_RETURN); }},
         L"C:\\Exports\\mine.json"},
        {"a typed folder opens, a file taken from the list by keys, its replacement confirmed",
         {[](HWND d) { winsim::SendText(d, L"Sub"); }, [](HWND d) { winsim::SendKeyPress(d, VK_RETURN); },
          [](HWND d) { winsim::SendKeyPress(d, VK_DOWN); }, [](HWND d) { winsim::SendKeyPress(d, VK_DOWN); },
          [](HWND d) { winsim::SendKeyPress(d, VK_RETURN); }, [](HWND d) { winsim::SendKeyPress(d, VK_RETURN); }},
         L"C:\\Exports\\Sub\\inner.json"},
        {"a folder opened by a double click, a file clicked, Save clicked twice to replace it",
         {[&](HWND d) { winsim::SendDoubleClick(d, 40, row(1)); }, [&](HWND d) { winsim::SendClick(d, 40, row(1)); },
          [&](HWND d) { winsim::SendClick(d, save.x, save.y); }, [&](HWND d) { winsim::SendClick(d, save.x, save.y); }},
         L"C:\\Exports\\Sub\\inner.json"},
        {"Backspace in the empty name box goes up a folder",
         {[](HWND d) { winsim::SendKeyPress(d, VK_BACK); }, [](HWND d) { winsim::SendText(d, L"top"); },
          [](HWND d) { winsim::SendKeyPress(d, VK_RETURN); }},
         L"C:\\top.json"},
        {"Escape", {[](HWND d) { winsim::SendKeyPress(d, VK_ESCAPE); }}, L""},
        {"the Cancel button", {[&](HWND d) { winsim::SendClick(d, cancel.x, cancel.y); }}, L""},
        {"the window closed", {[](HWND d) { PostMessageW(d, WM_CLOSE, 0, 0); }}, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        winsim::shell::ClearShownFileDialogs();
        g_enables.clear();
        bool enabled = true;
        int ownerInput = -1;
        winsim::WindowImage image;
        auto passes = std::make_shared<int>(0);
        winsim::shell::SetFileDialogScript([&, passes](const winsim::shell::FileDialogShown&) {
            const int pass = (*passes)++;
            HWND dialog = FindWindowW(L"#32770", L"Export settings");
            if (pass == 0 && dialog) {
                enabled = IsWindowEnabled(owner_) != FALSE;
                winsim::GetWindowImage(dialog, image);
                g_ownerInput = 0;
                winsim::SendClick(owner_, 10, 10);
                winsim::SendKeyPress(owner_, 'A');
                winsim::PumpMessages();
                ownerInput = g_ownerInput;
            }
            // One input a pass, each after the window drew what came before.
            if (pass >= 1 && dialog && pass - 1 < static_cast<int>(c.inputs.size())) c.inputs[pass - 1](dialog);
            if (pass > 200) return FileDialogAnswer{FileDialogAnswer::Cancel, L"", true, 0};
            return FileDialogAnswer{};
        });
        std::wstring path;
        bool chosen = ShowFileDialog(true, L"Export settings", L"C:\\Exports", L"", settings_, path);
        EXPECT_EQ(chosen, !c.result.empty());
        if (chosen) EXPECT_EQ(path, c.result);
        EXPECT_LT(*passes, 200) << "the input did not end the dialog";
        EXPECT_EQ(image.width, 600);
        EXPECT_EQ(image.height, 460);
        EXPECT_FALSE(enabled) << "the owner was enabled while the dialog showed";
        EXPECT_EQ(ownerInput, 0) << "the owner took input while the dialog showed";
        EXPECT_TRUE(IsWindowEnabled(owner_));
        EXPECT_EQ(g_enables, (std::vector<WPARAM>{FALSE, TRUE}));
        EXPECT_EQ(FindWindowW(L"#32770", L"Export settings"), nullptr) << "the dialog's window is gone";
    }
    if (const char* dir = std::getenv("BM_SCREENSHOT_DIR")) {
        // The dialog as it opened over C:\Exports, for a person to look at.
        winsim::shell::SetFileDialogScript([dir](const winsim::shell::FileDialogShown&) {
            winsim::WindowImage image;
            if (winsim::GetWindowImage(FindWindowW(L"#32770", L"Export settings"), image))
                winsim::WritePng(image, std::string(dir) + "/file-dialog-headless.png");
            return FileDialogAnswer{FileDialogAnswer::Cancel, L"", true, 0};
        });
        std::wstring path;
        ShowFileDialog(true, L"Export settings", L"C:\\Exports", L"Brackmoor-settings-2026-12-17.json", settings_, path);
    }
}

// What the save dialog does with what the user types before it closes.
TEST_F(FileDialogsTest, TheSaveDialogChecksANameAsWindowsDoes) {
    PutFile(L"C:\\Exports\\old.json", "{}");
    PutFile(L"C:\\Exports\\locked.json", "{}");
    SetFileAttributesW(L"C:\\Exports\\locked.json", FILE_ATTRIBUTE_READONLY);
    struct Case {
        const char* name;
        std::vector<FileDialogAnswer> answers;
        std::wstring result;  // empty: cancelled
        size_t refusals;
    };
    const Case cases[] = {
        {"a name without extension gets the file type's", {Choose(L"mine")}, L"C:\\Exports\\mine.json", 0},
        {"a full path elsewhere", {Choose(L"C:\\Exports\\sub.json")}, L"C:\\Exports\\sub.json", 0},
        {"a folder that does not exist, then cancel",
         {Choose(L"C:\\Nowhere\\x.json"), FileDialogAnswer{FileDialogAnswer::Cancel, L"", true, 0}}, L"", 1},
        {"replacing a file: no, then yes", {Choose(L"old.json", false), Choose(L"old.json", true)},
         L"C:\\Exports\\old.json", 1},
        {"a read-only file, then another name", {Choose(L"locked.json"), Choose(L"new")}, L"C:\\Exports\\new.json", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        winsim::shell::ClearShownFileDialogs();
        Answers(c.answers);
        std::wstring path;
        HRESULT hr = S_OK;
        bool chosen = ShowFileDialog(true, L"Export settings", L"C:\\Exports", L"Brackmoor-settings.json", settings_,
                                     path, &hr);
        EXPECT_EQ(chosen, !c.result.empty());
        if (chosen) EXPECT_EQ(path, c.result);
        else EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_CANCELLED));
        ASSERT_EQ(winsim::shell::ShownFileDialogs().size(), 1u);
        EXPECT_EQ(winsim::shell::ShownFileDialogs()[0].refused.size(), c.refusals);
    }
}

// The program picker: an application that must exist, in the folder the
// dialog opened in or anywhere by its full path.
TEST_F(FileDialogsTest, TheOpenDialogWantsAnExistingFile) {
    PutFile(L"C:\\Apps\\app.exe", "MZ");
    std::vector<COMDLG_FILTERSPEC> types{{L"Applications", L"*.exe"}, {L"All files", L"*.*"}};
    Answers({Choose(L"missing.exe"), Choose(L"C:\\Apps"), Choose(L"app.exe")});
    std::wstring path;
    ASSERT_TRUE(ShowFileDialog(false, L"Choose an application", L"C:\\Apps", nullptr, types, path));
    EXPECT_EQ(path, L"C:\\Apps\\app.exe");
    auto d = winsim::shell::ShownFileDialogs().back();
    EXPECT_FALSE(d.save);
    EXPECT_EQ(d.folder, L"C:\\Apps");
    ASSERT_EQ(d.refused.size(), 2u) << "a missing file and a folder";
    EXPECT_NE(d.refused[0].find(L"does not exist"), std::wstring::npos);
    EXPECT_EQ(d.options & FOS_FILEMUSTEXIST, static_cast<DWORD>(FOS_FILEMUSTEXIST));

    IShellItem* item = nullptr;
    EXPECT_EQ(SHCreateItemFromParsingName(L"C:\\Nowhere", nullptr, IID_IShellItem, reinterpret_cast<void**>(&item)),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(SHCreateItemFromParsingName(L"relative\\path", nullptr, IID_IShellItem, reinterpret_cast<void**>(&item)),
              E_INVALIDARG);
}

TEST_F(FileDialogsTest, MisuseAndQuitting) {
    IFileDialog* d = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileDialog,
                               reinterpret_cast<void**>(&d)),
              S_OK);
    IShellItem* item = nullptr;
    EXPECT_EQ(d->GetResult(&item), E_UNEXPECTED) << "nothing chosen yet";
    EXPECT_EQ(d->SetFileTypes(0, nullptr), E_INVALIDARG);
    COMDLG_FILTERSPEC one{L"All", L"*.*"};
    EXPECT_EQ(d->SetFileTypes(1, &one), S_OK);
    EXPECT_EQ(d->SetFileTypes(1, &one), E_UNEXPECTED) << "file types are set once";
    EXPECT_EQ(d->SetFileTypeIndex(2), E_INVALIDARG);
    void* save = nullptr;
    EXPECT_EQ(d->QueryInterface(IID_IFileSaveDialog, &save), E_NOINTERFACE);
    EXPECT_EQ(d->Show(reinterpret_cast<HWND>(0x4321)), HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE));
    // A quit while the dialog is open cancels it and is left for the program's loop.
    winsim::shell::SetFileDialogScript([](const winsim::shell::FileDialogShown&) {
        PostQuitMessage(4);
        return FileDialogAnswer{};
    });
    EXPECT_EQ(d->Show(owner_), HRESULT_FROM_WIN32(ERROR_CANCELLED));
    winsim::shell::SetFileDialogScript(nullptr);
    MSG msg;
    EXPECT_FALSE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.wParam, 4u);
    d->Release();
    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileDialog,
                               reinterpret_cast<void**>(&d)),
              CO_E_NOTINITIALIZED);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

TEST_F(FileDialogsTest, AnotherProgramAnswersThroughTheToolAndListsTheDialogs) {
    const char* tools = getenv("WINSIM_TEST_TOOLS");
    if (!tools) GTEST_SKIP() << "WINSIM_TEST_TOOLS is not set";
    std::string winsim = std::string(tools) + "/winsim";
    PutFile(L"C:\\Exports\\keep.txt", "x");
    winsim::ProgramRun run;
    ASSERT_TRUE(winsim::RunProgram(winsim, {"file-dialog", "choose", "C:\\Exports\\from-tool"}, {}, run));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::wstring path;
    ASSERT_TRUE(ShowFileDialog(true, L"Export settings", L"", L"x.json", settings_, path));
    EXPECT_EQ(path, L"C:\\Exports\\from-tool.json");
    ASSERT_TRUE(winsim::RunProgram(winsim, {"file-dialog", "cancel"}, {}, run));
    EXPECT_FALSE(ShowFileDialog(false, L"Import settings", L"", nullptr, settings_, path));
    ASSERT_TRUE(winsim::RunProgram(winsim, {"file-dialogs"}, {}, run));
    EXPECT_NE(run.out.find("save dialog of process"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("chose C:\\Exports\\from-tool.json"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"Import settings\", cancelled"), std::string::npos) << run.out;
}

}  // namespace
