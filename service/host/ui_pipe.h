// The user interface's pipe "\\.\pipe\Brackmoor": requests answered one by
// one on a connection, or, after "subscribe", a stream of events pushed by
// the service. The commands themselves live in commands.h.
#pragma once

#include <string>

#include "platform/win.h"

inline constexpr const wchar_t* kUiPipeName = L"\\\\.\\pipe\\Brackmoor";
// Events a subscriber's client has not read yet; older ones are dropped.
inline constexpr size_t kSubscriberQueueLimit = 1000;
// A stream quiet for this long gets {"type":"ping"}.
inline constexpr uint64_t kPingAfterMs = 15000;
// How long the stop waits for connections to end.
inline constexpr uint64_t kStopWaitMs = 3000;

// Starts the listener with the descriptor of every pipe instance, which stays
// the caller's and must outlive the server. Nothing when it already runs.
void StartUiPipeServer(PSECURITY_DESCRIPTOR security);
// Ends the listener, cancels every connection's pending I/O, wakes the
// streams and waits up to 3 s for the connections to end. Threads still busy
// in a command end on their own later.
void StopUiPipeServer();

// Queues the compact JSON text of one event for every open stream. Any
// thread, any lock but the pipe's own held.
void PublishEvent(const std::string& text);

// Bodies of the server's threads.
void UiPipeListenThread();
void UiPipeClientThread(HANDLE pipe);
void ServeSubscriber(HANDLE pipe);

// The reply text for one request text: the command's reply, or the
// "invalid request: " error for a text that is no JSON object. A
// "subscribe" request is the caller's to handle.
std::string ReplyToRequestText(const std::string& request);

// Connections being served and open streams (for the status and tests).
size_t UiPipeClientCount();
size_t UiPipeSubscriberCount();
// Events waiting in the streams' queues, all streams together.
size_t UiPipeQueuedEvents();
