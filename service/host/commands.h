// The commands of the user interface's pipe and the status object.
#pragma once

#include <string>

#include "shared/json.h"

// One reply object for any request object; never fails without a reply.
// Called on a connection's thread without the pipe's lock.
Json HandlePipeCommand(const Json& request);

// The reply of "status" and of an accepted change; the caller holds
// ConfigLock.
Json BuildStatus();

// "file_info" opens and hashes the file as LocalSystem, so it takes only
// paths of local drives ("C:\...", "System", environment variables, a
// service's program); UNC, device and pipe paths are refused.
bool IsLocalFilePath(const std::wstring& path);
