// The commands of the user interface's pipe and the status object.
#pragma once

#include <string>
#include <string_view>

#include "shared/config.h"
#include "shared/json.h"

// One reply object for any request object; never fails without a reply.
// Called on a connection's thread without the pipe's lock.
Json HandlePipeCommand(const Json& request);
// The same for a request the caller has no further use for: a
// "set_config" frees its tree once the configuration is read from it,
// before the apply (megabytes with a large configuration).
Json HandlePipeCommand(Json&& request);

// A request as read from the pipe's text: a "set_config"'s entries are read
// into their records while the text is parsed, and never held as JSON values
// besides (megabytes with a large configuration).
struct PipeRequest {
    Json json;
    AppsReader apps{{"config"}};
};
// Json::Parse of the text; false, with the reason, for text that is no JSON.
bool ParsePipeRequest(std::string_view text, PipeRequest& request, std::string* error);
// HandlePipeCommand of the request read so.
Json HandlePipeCommand(PipeRequest&& request);

// The reply of "status" and of an accepted change; the caller holds
// ConfigLock.
Json BuildStatus();

// "file_info" opens and hashes the file as LocalSystem, so it refuses what
// cannot be a file of a local drive: UNC, device and pipe paths ("\\server",
// "\\.\", "\\?\", "\??\") and paths on a network drive, also when
// environment variables or the working folder lead there. Everything else
// (relative names, unexpanded variables, blanks) is looked up as it is.
bool IsLocalFilePath(const std::wstring& path);
