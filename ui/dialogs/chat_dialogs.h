// The chat page's dialogs: a new group, joining one with a code, showing the
// selected group's code, the own display name, and leaving the selected
// group. Each sends one command to the chat module and then refreshes the
// chat state.
#pragma once

#include <cstdint>
#include <string>

class App;

constexpr uint32_t kChatDialogNew = 0;
constexpr uint32_t kChatDialogJoin = 1;
constexpr uint32_t kChatDialogCode = 2;
constexpr uint32_t kChatDialogName = 3;
constexpr uint32_t kChatDialogLeave = 4;

// How long a copied group code may stay on the clipboard.
constexpr uint64_t kCopiedCodeLifeMs = 60000;

// Makes the dialog of that kind the App's current one.
void MakeChatDialog(App& app, uint32_t kind);

// Puts a group code on the clipboard, kept out of the clipboard history and
// the cloud clipboard; false when the clipboard could not be opened or the
// code not placed. The code is the group's only key.
bool CopyGroupCode(App& app, const std::wstring& code);
// Clears the clipboard when it still holds the copied code a minute after
// the copy; called by the one-second tick.
void ExpireCopiedGroupCode(App& app);
