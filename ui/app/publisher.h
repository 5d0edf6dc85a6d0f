// Who signed a program, as the service answers "file_info", drawn as a badge
// or as the full line with its waiting and warning states.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config.h"
#include "ui/foundation/ui.h"

class App;

// The verified signer with a check mark, or "Unsigned"; the width used. The
// layout pass draws nothing but measures the same.
float PublisherBadge(Ui& ui, const std::wstring& signer, float x, float cy, float available, float size);
// Who signed an entry's program, judged in one place for every view that
// lists entries: the signer the service recorded for the entry when it
// verified the file (and now holds the program to), else the service's own
// check of the file (App::PublisherOf), the same the pop-up and the
// questions show. True once known, with `signer` empty for a file that is
// not signed; false while the check is out or could not be made.
bool EntrySigner(App& app, const AppEntry& entry, std::wstring& signer);
// PublisherBadge of that judgement; nothing (width 0) while it is not known.
float EntryPublisherBadge(App& app, Ui& ui, const AppEntry& entry, float x, float cy, float available, float size);
// The publisher state of one program from App::PublisherOf; the width used.
// With claimed set, a not-verified line also names the company the file's
// version information claims.
float PublisherLine(App& app, Ui& ui, uint64_t id, const std::wstring& path, bool claimed, float x, float cy,
                    float available, float size);
