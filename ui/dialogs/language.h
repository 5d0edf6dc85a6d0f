// The language picker of the Settings page: a choice takes effect at the
// next frame, without a restart, and is remembered for the next start.
#pragma once

#include <memory>

#include "ui/foundation/surface.h"

// A new picker, to be shown with App::OpenDialog.
std::unique_ptr<Dialog> MakeLanguagePicker();
