// Between the task store and the schtasks.exe stand-in. Internal.
#pragma once

#include <string>

#include "platform/taskschd/sim_tasks.h"

namespace winsim::tasks {

std::string TasksFolder();  // host path of C:\Windows\System32\Tasks
std::string RegistrationPath(const std::wstring& name);
bool Load(const std::wstring& name, Task& task);
// The fault for this run, if any (a limited one counts down).
bool TakeFault(SchtasksFault& fault);
void RecordRun(const std::wstring& arguments, int exitCode);

}  // namespace winsim::tasks
