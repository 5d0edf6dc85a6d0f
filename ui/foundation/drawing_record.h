// While recording is on (the tests turn it on), every text face and every
// icon the drawing back end is asked for is kept, so that a test can check
// what the program drew: each weight of its text a real face of one family,
// each icon's code point one that is drawn as an icon of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RecordedFace {
    std::wstring family;
    uint32_t weight = 0;
    bool operator<(const RecordedFace& o) const { return family != o.family ? family < o.family : weight < o.weight; }
};

void RecordDrawing(bool on);
// What was asked since the last call, each once, sorted.
std::vector<RecordedFace> TakeRecordedFaces();
std::vector<uint32_t> TakeRecordedGlyphs();
