// Any bytes: the reader either refuses them with a message and leaves the
// target alone, or gives a configuration whose written form reads back to the
// same configuration and the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/config.h"
#include "shared/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Json json;
    if (!Json::Parse(text, json, nullptr)) return 0;
    Config config;
    config.rules.clear();
    const Config untouched = config;
    std::wstring error;
    if (!ConfigFromJson(json, config, &error)) {
        if (error.empty() || !(config == untouched)) std::abort();
        return 0;
    }
    const std::string written = ConfigToJson(config).Dump(true) + "\n";
    std::string fileText;
    if (!ConfigFileText(config, fileText, &error) || fileText != written) std::abort();
    Json again;
    Config reread;
    if (!Json::Parse(written, again, nullptr) || !ConfigFromJson(again, reread, &error)) std::abort();
    if (!(reread == config)) std::abort();
    if (ConfigToJson(reread).Dump(true) + "\n" != written) std::abort();
    return 0;
}
