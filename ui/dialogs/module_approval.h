// The question before a module is turned on: what the module program may do,
// what the firewall adds for it, and the confirmation that sends the service
// the grant of exactly what was shown.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/app/module_state.h"
#include "ui/foundation/surface.h"

// The texts of the dialog's two lists, in the order shown (translated).
std::vector<std::wstring> ModuleMayDoRows(const ModuleItem& item);
std::vector<std::wstring> ModuleAddsRows(const ModuleItem& item);

// The dialog for a copy of the record; its Turn on button arms after
// 1,500 ms of the tick count from now.
std::unique_ptr<Dialog> MakeModuleApprovalDialog(const ModuleItem& item);
