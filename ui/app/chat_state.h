// The chat module's conversations as the user interface keeps them, and
// the reading of one streamed or listed message.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shared/json.h"

struct ChatMessageItem {
    std::wstring id;    // at most 32 units
    std::wstring from;  // at most 64
    std::wstring text;  // at most 4000
    int64_t ts = 0;     // milliseconds since 1970, UTC
    bool mine = false;
    bool failed = false;
    std::vector<std::wstring> delivered;  // who confirmed it, in order
};

struct ChatGroupItem {
    std::wstring code;  // compared exactly
    std::wstring name;
    std::vector<ChatMessageItem> messages;  // oldest first, at most 500 kept
};

constexpr size_t kChatMessagesKept = 500;
constexpr size_t kChatGroupsKept = 64;
// The composer's limit, in UTF-8 bytes, as the module checks it.
constexpr size_t kChatTextLimitBytes = 1200;

struct ChatState {
    bool connected = false;   // the chat stream is connected
    bool loaded = false;      // a "state" reply arrived
    bool refreshing = false;  // a "state" request is in flight
    std::wstring displayName;  // at most 64
    std::wstring netError;     // at most 300
    std::vector<ChatGroupItem> groups;
    std::map<std::wstring, int32_t> unread;  // by group code
    std::wstring selected;                   // code of the open conversation
    std::wstring composeText;
    // Why the last "state" request failed (empty after a good one): the page
    // says it rather than waiting for a state that cannot come.
    std::wstring stateError;
};

// A message object of the module: missing or mistyped members give empty,
// zero or false fields; texts are cut to their limits.
ChatMessageItem ParseChatMessage(const Json& message);
