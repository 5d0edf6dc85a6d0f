// What the program under test showed: the texts it asked to be translated.
#pragma once

#include <set>
#include <string>

// The texts asked since the last call (or since the test began). All of
// them are still checked for their translations when the test ends.
std::set<std::wstring> TextsAsked();
