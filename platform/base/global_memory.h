// Inside the platform layer: global memory whose owner is the system (the
// clipboard's data), not the program that holds its handle.
#pragma once

#include "platform/base/win_memory.h"

namespace winsim {

// From now on `owner` frees the block: GlobalFree by the program ends the
// process, as that is undefined on Windows.
void GiveGlobal(HGLOBAL memory, const char* owner);
// Frees a block as `by` (such as "EmptyClipboard") does; any later use of
// the handle ends the process with a message naming `by`.
void FreeGlobalAs(HGLOBAL memory, const char* by);

}  // namespace winsim
