// The chat page's requests to the module: its whole state, and a message
// of the composer.
#include <utility>

#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/foundation/lang.h"

namespace {

std::wstring Text(const Json& value, size_t units) { return Utf16Prefix(value.AsWString(), units); }

}  // namespace

void App::ChatRefresh() {
    if (chat.refreshing) return;
    chat.refreshing = true;
    Json request = Json::MakeObject();
    request["cmd"] = Json("state");
    chatClient.Request(std::move(request), [this](const Reply& reply) {
        chat.refreshing = false;
        if (!reply.ok) {
            chat.stateError = reply.error;
            Repaint();
            return;
        }
        chat.stateError.clear();
        const Json& data = reply.data;
        chat.displayName = Text(data.Get("name"), 64);
        chat.netError = Text(data.Get("net_error"), 300);
        std::vector<ChatGroupItem> groups;
        const Json& list = data.Get("groups");
        if (list.kind == Json::Array) {
            for (size_t i = 0; i < list.Size() && i < kChatGroupsKept; ++i) {
                const Json& g = list.At(i);
                ChatGroupItem group;
                group.code = Text(g.Get("code"), 40);
                group.name = Text(g.Get("name"), 64);
                const Json& messages = g.Get("messages");
                if (messages.kind == Json::Array) {
                    const size_t n = messages.Size();
                    const size_t first = n > kChatMessagesKept ? n - kChatMessagesKept : 0;
                    group.messages.reserve(n - first);
                    for (size_t m = first; m < n; ++m) group.messages.push_back(ParseChatMessage(messages.At(m)));
                }
                groups.push_back(std::move(group));
            }
        }
        chat.groups = std::move(groups);
        bool found = false;
        for (const ChatGroupItem& g : chat.groups) found = found || g.code == chat.selected;
        if (!found) chat.selected = chat.groups.empty() ? std::wstring() : chat.groups.front().code;
        chat.loaded = true;
        chatScrollToEnd = true;
        Repaint();
    });
}

void App::ChatSend() {
    const std::wstring text = Trim(chat.composeText);
    if (text.empty() || chat.selected.empty()) return;
    Json request = Json::MakeObject();
    request["cmd"] = Json("send");
    request["code"] = Json(chat.selected);
    request["text"] = Json(text);
    chatClient.Request(std::move(request), [this, text](const Reply& reply) {
        if (reply.ok) return;
        // The text comes back, so that nothing typed is lost.
        chat.composeText = text;
        ShowBanner(3, Translate(L"The message was not sent."), reply.error, false);
    });
    chat.composeText.clear();
    chatScrollToEnd = true;
    Repaint();
}
