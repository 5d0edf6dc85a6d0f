// The Activity log's two lists below the header the main window draws: the
// blocked connections with their programs' decisions, and the record of
// allowed connections. top is where the list's search box begins.
#pragma once

#include <cstdint>
#include <string>

#include "ui/foundation/render_types.h"

class App;
class Ui;
struct BlockedEvent;

namespace pages {

void BlockedLog(App& app, Ui& ui, const RectF& page, float top);
void AllowedLog(App& app, Ui& ui, const RectF& page, float top);

// The program a blocked record's buttons decide on: a Windows service by its
// name when the record is of svchost.exe, else the record's program.
std::wstring BlockedTarget(const BlockedEvent& event);

// The recorded allowed connections are shown (the recording is on).
bool AllowedRecording(const App& app);

// Rows have fixed heights: what is visible follows from the scroll offset.
constexpr float kLogRowHeight = 56;
// Narrower pages get the compact column widths.
constexpr float kLogWideFrom = 760;

}  // namespace pages
