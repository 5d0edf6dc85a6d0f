// The chat pipe: the user interface of the same session reads the chat state,
// sends, creates, joins, renames and leaves through it, and follows the chat
// events on a subscribed connection. One pipe per session, open to SYSTEM and
// the session's user and, of the administrators, the installed user
// interface.
#pragma once

#include <cstdint>
#include <string>

#include "modules/lan-messages/core.h"
#include "platform/win.h"
#include "shared/json.h"

namespace lan {

inline constexpr wchar_t kChatPipePrefix[] = L"\\\\.\\pipe\\Brackmoor.Chat.";
inline constexpr DWORD kChatPipeInstances = 8;
inline constexpr DWORD kChatPipeBufferBytes = 65536;
// The user interface's client reads no larger reply.
inline constexpr size_t kMaxStateReplyBytes = 4194304;
inline constexpr uint64_t kPingAfterMs = 15000;
inline constexpr uint64_t kStreamWaitMs = 1000;

std::wstring ChatPipeName(DWORD session);
// The descriptor of the pipe: SYSTEM all access, administrators and the
// session's user read and write; no user entry when the SID is empty. The
// server then keeps a client only when it runs in the module's session and
// is the module's user or the installed user interface.
std::wstring ChatPipeSddl(const std::wstring& userSid);
// The user interface installed beside a module that runs from `moduleDir`
// (<program folder>\modules\lan-messages): <program folder>\Brackmoor.exe.
std::wstring InstalledUiPath(const std::wstring& moduleDir);
// The program file of a process (Win32 path form); empty when it cannot be
// queried.
std::wstring ProcessImagePath(DWORD pid);
Json OkReply();

// Answers one request of a connection. A "subscribe" gives no reply text and
// sets `subscribe`: the connection becomes an event stream.
std::string HandleChatRequest(ChatCore& core, const std::string& request, bool& subscribe);
// The state object's text within `limit` bytes: the oldest messages of all
// groups are left out (they stay stored) until it fits.
std::string BoundedStateText(Json state, size_t limit = kMaxStateReplyBytes);

// Records the core, builds the name and the descriptor, starts the listener.
// False (with the error text) only when the descriptor cannot be built.
bool StartChatPipeServer(ChatCore* core, std::wstring& error);
// Ends the listener and every connection (the program never does; its tests
// do before their core goes).
void StopChatPipeServer();
// Whether the listener still runs (it ends for good when its first instance
// cannot be made).
bool ChatPipeListening();

}  // namespace lan
