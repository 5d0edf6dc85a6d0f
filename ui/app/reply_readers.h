// Readers of the members of the service's replies and events. The service is
// a process this elevated program does not control: a member of the wrong
// kind reads as missing, a number its field cannot mean is ignored, and texts
// and lists are bounded, so that no reply can flood memory or stall a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/json.h"

// UTF-16 units of a text read from the service: the longest Windows path.
constexpr size_t kMaxServiceText = 32767;
// Elements read of each list of a status reply.
constexpr size_t kMaxStatusItems = 4096;
// UTF-16 units of a text from the service shown in a banner.
constexpr size_t kMaxBannerText = 500;

// A string's text cut to `maxUnits` UTF-16 units; empty for any other kind.
// Only the bytes that can make the kept units are converted.
std::wstring ServiceText(const Json& value, size_t maxUnits = kMaxServiceText);
// The same into `out`, whose room is reused.
void AssignServiceText(std::wstring& out, const Json& value, size_t maxUnits = kMaxServiceText);
// A text for a banner: cut to kMaxBannerText units, with "…" when cut.
std::wstring BannerText(const std::wstring& text);

// A number (its integer form, else its double truncated toward zero) when it
// lies in [lo, hi]; 0 for anything else.
int64_t NumberIn(const Json& value, int64_t lo, int64_t hi);
// The texts of an array's elements (an element of another kind gives an
// empty text), at most `maxItems` of them; nothing when it is not an array.
void ReadTextList(const Json& value, std::vector<std::wstring>& out, size_t maxItems = kMaxStatusItems);
