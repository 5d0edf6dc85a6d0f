// Test controls of the simulated file system; the system's code never
// includes this.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace winsim::files {

// WriteFile on files of this process whose path ends with `nameEnd` (case
// ignored) fails with `error` (ERROR_DISK_FULL, 112, for a full disk) and
// writes nothing, until cleared.
void FailWrites(const std::wstring& nameEnd, DWORD error);
void ClearWriteFailures();

// The failure for a write to this path, if one is switched on.
bool WriteFailureFor(const std::wstring& windowsPath, DWORD& error);

// ReadFile on files of this process whose path ends with `nameEnd` (case
// ignored) waits before it reads until the reads are released, as a read
// from a slow disk would: a test sees what the reader holds meanwhile.
void HoldReads(const std::wstring& nameEnd);
// Lets every held and later read go on.
void ReleaseReads();
// How many reads wait now.
size_t HeldReads();
// Waits while a read of this path is held (ReadFile calls it).
void WaitWhileReadHeld(const std::wstring& windowsPath);

// CreateFileW, GetFileAttributesW and GetFileAttributesExW of paths that end
// with `nameEnd` (case ignored) wait until released, as a look at a file on
// a slow or hung disk would: a test sees what the caller holds meanwhile.
void HoldLookups(const std::wstring& nameEnd);
// Lets every held and later look go on.
void ReleaseLookups();
// How many looks wait now.
size_t HeldLookups();
// Lets the looks that wait now go on; later ones are held still.
void PassHeldLookups();
// Waits while a look at this path is held (the calls above call it).
void WaitWhileLookupHeld(const wchar_t* windowsPath);

// CreateFileW of an existing file at paths that end with `nameEnd` (case
// ignored) waits once it has found the file and before its handle counts in
// the machine's table of open files, until released: a test changes the
// name meanwhile from another program and sees what the open makes of it.
void HoldOpensAfterLook(const std::wstring& nameEnd);
void ReleaseOpensAfterLook();
// How many opens wait there now.
size_t OpensHeldAfterLook();
// Waits while an open of this path is held there (CreateFileW calls it).
void WaitWhileOpenAfterLookHeld(const std::wstring& windowsPath);

// MoveFileExW to paths that end with `nameEnd` (case ignored) waits before it
// moves until released, as a rename on a slow disk would: a test sees what a
// program does before the move is made.
void HoldMoves(const std::wstring& nameEnd);
// Lets every held and later move go on.
void ReleaseMoves();
// How many moves wait now.
size_t HeldMoves();
// Waits while a move to this path is held (MoveFileExW calls it).
void WaitWhileMoveHeld(const wchar_t* windowsPath);

// Counts the CreateFileW calls of this process on paths that end with
// `nameEnd` (case ignored), from now on; a test sees how often a program
// touches a file. Counting another name starts again from zero.
void CountOpens(const std::wstring& nameEnd);
size_t OpensCounted();
// CreateFileW calls it with the path it was given.
void NoteOpen(const wchar_t* path);

// Lists the paths of the files of this process that FlushFileBuffers made
// durable, and the new paths of the files a write-through move made durable
// in their folders (each such move flushes its folder), from now on: a test
// sees which files a program makes survive a power loss, and at what cost.
// Listing again starts from none.
void ListFlushes();
std::vector<std::wstring> FlushesListed();
// FlushFileBuffers calls it with the file's path once it is durable, a
// write-through move with the path it moved to.
void NoteFlush(const std::wstring& windowsPath);

// Takes the lock of the machine's whole table of open files and keeps it for
// the rest of the process, as a program killed in the middle of a delete
// leaves it: a test checks that the others go on once it has ended.
void HoldOpenFilesTable();

}  // namespace winsim::files
