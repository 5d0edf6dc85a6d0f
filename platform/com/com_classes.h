// The in-process classes CoCreateInstance knows. Internal to the platform layer.
#pragma once

#include "platform/com/win_com.h"

namespace winsim {

// The Windows Defender Firewall's policy and rule classes; false when the
// class id is none of theirs.
bool CreateNetFwObject(REFCLSID clsid, REFIID iid, void** object, HRESULT& result);
// Classes of the windowed programs' areas, which not every program links: a
// creator answers false for a class id not its own. Each registers from the
// file that defines its class ids, so a program that names a class id has
// its class.
using ComClassCreator = bool (*)(REFCLSID clsid, REFIID iid, void** object, HRESULT& result);
// Adds a creator that CoCreateInstance asks after the built-in classes.
void AddComClasses(ComClassCreator creator);
// Whether the calling thread has entered an apartment (CoInitializeEx), as
// the shell's functions that need COM require.
bool ComInitializedOnThisThread();

}  // namespace winsim
