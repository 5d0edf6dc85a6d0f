// The chat page of the LAN-messages module: the user's groups with their
// unread counts, the open conversation with its delivery state and the
// composer, and the state cards while the module is off or starting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/foundation/render_types.h"

class App;
class Ui;

namespace pages {

void Chat(App& app, Ui& ui, const RectF& content);
// A 240 px card at the rectangle's top with the empty-list block and,
// when asked, the button that turns the module on.
void StateCard(App& app, Ui& ui, const RectF& rect, wchar_t glyph, std::wstring_view title, std::wstring_view text,
               bool turnOnButton);

}  // namespace pages

// The time of a message: "9:05" today, else the day and the time.
std::wstring FormatChatTime(int64_t ms);
// The composer's text can be sent: not blank and at most 1,200 UTF-8 bytes.
bool ChatTextSendable(const std::wstring& text);
size_t Utf8Length(const std::wstring& text);
