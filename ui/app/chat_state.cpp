#include "ui/app/chat_state.h"

#include "shared/text.h"

namespace {

std::wstring Text(const Json& value, size_t units) { return Utf16Prefix(value.AsWString(), units); }

}  // namespace

ChatMessageItem ParseChatMessage(const Json& message) {
    ChatMessageItem item;
    item.id = Text(message.Get("id"), 32);
    item.from = Text(message.Get("from"), 64);
    item.text = Text(message.Get("text"), 4000);
    item.ts = message.Get("ts").AsInt64Plain();
    item.mine = message.Get("mine").AsBool();
    item.failed = message.Get("failed").AsBool();
    const Json& delivered = message.Get("delivered");
    if (delivered.kind == Json::Array) {
        for (size_t i = 0; i < delivered.Size() && i < 100; ++i) item.delivered.push_back(Text(delivered.At(i), 64));
    }
    return item;
}
