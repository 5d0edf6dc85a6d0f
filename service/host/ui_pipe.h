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
// A connection that sends no whole request for this long after it was made,
// or after its last reply, or whose client has not taken a reply this long
// after it began, is ended (up to a second later: the wait is timed from
// when the server's watchdog first sees it, so that a request reads no
// clock): an idle client, or one that never reads, holds nothing for long.
// So is a stream whose queue is full while its client takes nothing of it
// for as long: it loses events already, and would hold its place for good.
inline constexpr uint64_t kRequestWaitMs = 10000;
// Connections served at once. A connection beyond them ends the one that has
// waited longest for its client, for a request, to take a reply or to take
// from a stream's full queue (a client that sends at once always gets
// through), or, when none waits, is itself ended at once.
inline constexpr size_t kMaxUiPipeConnections = 64;
// Event streams at once; a "subscribe" beyond them gets an error reply.
inline constexpr size_t kMaxUiPipeStreams = 32;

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
// Serves a stream whose place among kMaxUiPipeStreams the caller took; gives
// the place back when the stream ends.
void ServeSubscriber(HANDLE pipe);

// The reply text for one request text: the command's reply, or the
// "invalid request: " error for a text that is no JSON object. A
// "subscribe" request is the caller's to handle.
std::string ReplyToRequestText(const std::string& request);

// Connections being served and open streams (for the status and tests).
size_t UiPipeClientCount();
// Connections waiting for a request.
size_t UiPipeWaitingCount();
// Connections waiting for their client to take a reply.
size_t UiPipeWritingCount();
size_t UiPipeSubscriberCount();
// Events waiting in the streams' queues, all streams together.
size_t UiPipeQueuedEvents();
