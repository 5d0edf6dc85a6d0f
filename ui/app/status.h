// The service's status as the user interface reads it from a "status" reply.
#pragma once

#include <string>

#include "shared/json.h"
#include "ui/app/service_view.h"

// Every member by its rule: a missing member or one of the wrong kind leaves
// the field at its initial value; "update" is read only when it is an object.
ServiceStatus StatusFromJson(const Json& reply);

// The update states in which something runs: checking, downloading,
// verifying and installing (exactly so written).
bool IsUpdateBusy(const std::wstring& state);
