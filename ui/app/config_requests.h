// What the user interface says of a service that runs but whose
// configuration did not read (ServiceView::ConfigUnreadable): a caption and
// a line under it, translated, for wherever the service's state is shown.
#pragma once

#include <string>

std::wstring ConfigUnreadableTitle();
std::wstring ConfigUnreadableText();
