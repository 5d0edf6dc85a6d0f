// The module program's ways to run, chosen by its command line: the chat
// module of a user session ("--from-service"), adding a group
// ("--add-group <name> <code|new>"), sending a test message
// ("--send <code> <text>"), and without a mode a nudge that brings the user
// interface's main window forward. "--out <file>" receives the one-shot
// modes' result lines.
#pragma once

#include <string>
#include <vector>

#include "platform/win.h"

namespace lan {

inline constexpr wchar_t kChatMutexName[] = L"Local\\Brackmoor.Chat";
inline constexpr wchar_t kMainWindowClass[] = L"Brackmoor.Main";
inline constexpr wchar_t kShowMainMessage[] = L"Brackmoor.ShowMain";

// Exit codes of the one-shot modes and of the chat module.
inline constexpr int kExitOk = 0;
inline constexpr int kExitInvalid = 2;   // the code does not read; the chat module has no pipe
inline constexpr int kExitNotStored = 3; // the group list not stored; the port cannot open
inline constexpr int kExitNotSent = 4;

inline constexpr DWORD kCliSends = 3;
inline constexpr DWORD kCliSendGapMs = 500;
inline constexpr DWORD kCliAckWaitMs = 3000;

enum class Mode { Nudge, FromService, AddGroup, Send };

struct CommandLine {
    Mode mode = Mode::Nudge;
    std::wstring first, second;  // the one-shot mode's two arguments
    std::wstring out;            // the result file; empty: none
};

// `args` as CommandLineToArgvW gives them, the program first.
CommandLine ParseCommandLine(const std::vector<std::wstring>& args);
// Appends the text and CR LF in UTF-8; nothing without a file, and a file
// that cannot be opened loses the line.
void AppendOutLine(const std::wstring& file, const std::wstring& text);

int AddGroupCli(const std::wstring& name, const std::wstring& code, const std::wstring& out);
int SendCli(const std::wstring& code, const std::wstring& text, const std::wstring& out);
// Runs the chat module of this session; returns only when it cannot run.
int RunChatModule();
int Nudge();
int ModuleMain(const std::vector<std::wstring>& args);

}  // namespace lan
