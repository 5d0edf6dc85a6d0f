// The in-process classes CoCreateInstance knows. Internal to the platform layer.
#pragma once

#include "platform/com/win_com.h"

namespace winsim {

// The Windows Defender Firewall's policy and rule classes; false when the
// class id is none of theirs.
bool CreateNetFwObject(REFCLSID clsid, REFIID iid, void** object, HRESULT& result);
// The shell's ShellLink class; false for any other class id.
bool CreateShellObject(REFCLSID clsid, REFIID iid, void** object, HRESULT& result);

}  // namespace winsim
