// Who signed a program, as the service answers "file_info", drawn as a badge
// or as the full line with its waiting and warning states.
#pragma once

#include <cstdint>
#include <string>

#include "ui/foundation/ui.h"

class App;

// The verified signer with a check mark, or "Unsigned"; the width used. The
// layout pass draws nothing but measures the same.
float PublisherBadge(Ui& ui, const std::wstring& signer, float x, float cy, float available, float size);
// The publisher state of one program from App::PublisherOf; the width used.
// With claimed set, a not-verified line also names the company the file's
// version information claims.
float PublisherLine(App& app, Ui& ui, uint64_t id, const std::wstring& path, bool claimed, float x, float cy,
                    float available, float size);
