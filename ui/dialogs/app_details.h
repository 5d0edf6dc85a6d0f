// The details of one application entry: its path, incoming connections,
// following updates, a temporary permission's end, a changed file accepted,
// where it connects, and removal.
#pragma once

#include <memory>
#include <string>

#include "shared/config.h"
#include "shared/events.h"

class App;
class Dialog;

std::unique_ptr<Dialog> MakeAppDetails(App& app, const std::wstring& path);

// Whether a recorded allowed connection belongs to the entry with this path:
// the same package, the kernel, the service's program file, the program
// file itself or, for a path with wildcards, any program file it matches.
bool ConnectionMatches(const std::wstring& entryPath, const AllowedConn& connection);
