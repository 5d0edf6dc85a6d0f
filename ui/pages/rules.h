// The Rules page: the configuration's rules, one card row each, switched on
// and off, edited and deleted from there, and the link to the guide.
#pragma once

#include <string>

#include "ui/foundation/render_types.h"

class App;
class Ui;

namespace pages {

void Rules(App& app, Ui& ui, const RectF& content);

// The explanation of a predefined rule (translated), or empty for a name
// that is not one of them exactly.
std::wstring RuleDescription(const std::wstring& name);

}  // namespace pages
