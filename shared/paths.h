// Fixed folders, paths, atomic file writes and whole pipe messages.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "platform/win.h"

// The ProgramData known folder + "\Brackmoor" (not created here).
std::wstring DataDir();
// The running program's own file, and its folder.
std::wstring ProgramPath();
std::wstring ProgramDir();
// %VARIABLES% of the process environment; unknown ones stay as written. The
// text unchanged when the system cannot expand it (a source or result beyond
// 32,767 characters).
std::wstring ExpandEnv(const std::wstring& text);
// The same, false (with `out` the text unchanged) when the expansion failed:
// for callers that must not take such a text for a path.
bool ExpandEnvChecked(const std::wstring& text, std::wstring& out);
// How many characters ExpandEnv makes of `text`, worked out from the lengths
// of its variables without expanding them: at most 32,767, where the system
// gives up. `lengths` keeps each variable's length (or its absence) from
// one call to the next.
size_t ExpandedLength(const std::wstring& text, std::unordered_map<std::wstring, size_t>& lengths);
// The part after the last "\" or "/".
std::wstring FileNameOf(const std::wstring& path);
// The final path of an existing file or folder, without "\\?\"; the input
// unchanged when it cannot be opened.
std::wstring FinalPath(const std::wstring& path);
// Writes "<path>.tmp", flushes it and moves it over the path.
bool WriteFileAtomic(const std::wstring& path, const std::string& data, std::wstring& error);
// The same in two steps: "<path>.tmp" written and flushed (removed when that
// fails), then moved over the path (removed when that fails). The move is made
// durable at once unless `flushFolder` is false: then it waits for the next
// flush of its folder, and until then a power loss may undo it.
bool WriteFileTemp(const std::wstring& path, const std::string& data, std::wstring& error);
bool PlaceFileTemp(const std::wstring& path, std::wstring& error, bool flushFolder = true);
// Reads one whole message from a message-mode pipe; false on any read error or
// once a message passes 32 MiB.
bool ReadPipeMessage(HANDLE pipe, std::string& text);
