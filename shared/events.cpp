/*
 * Turns the records of blocked and allowed connections into JSON objects, either as a Json tree
 * or, for blocked events, as compact text appended straight to a string. The two blocked-event
 * writers must change together: the same members in the same order under the same conditions, or
 * their texts differ. Both get the direction word from one helper, and the text path takes its
 * string escaping from AppendJsonString, as the tree's writer shares that code.
 */
#include "shared/events.h"

#include <charconv>

#include "shared/text.h"

namespace {

// Only 1 gives "in"; any other value, 2 included, gives "out".
const char* DirectionText(int32_t direction) { return direction == 1 ? "in" : "out"; }

}  // namespace

// A new key goes to the end of the object, so the order of these statements is the order of the
// members in the text.
Json BlockedEventToJson(const BlockedEvent& event) {
    Json json = Json::MakeObject();
    json["time"] = Json(event.time);
    json["app"] = Json(event.app);
    json["dir"] = Json(DirectionText(event.direction));
    json["protocol"] = Json(static_cast<int64_t>(event.protocol));
    json["local_addr"] = Json(event.local_addr);
    json["local_port"] = Json(static_cast<int64_t>(event.local_port));
    json["remote_addr"] = Json(event.remote_addr);
    json["remote_port"] = Json(static_cast<int64_t>(event.remote_port));
    json["reason"] = Json(event.reason);
    if (!event.rule.empty()) json["rule"] = Json(event.rule);
    if (!event.package_sid.empty()) json["package_sid"] = Json(event.package_sid);
    if (!event.service.empty()) json["service"] = Json(event.service);
    if (event.count >= 2) json["count"] = Json(static_cast<int64_t>(event.count));
    return json;
}

namespace {

void AppendNumber(std::string& out, int64_t value) {
    // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out
    // of room and its error code is not looked at.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// ,"name": then the value; `name` needs no escaping.
void AppendMember(std::string& out, const char* name, int64_t value) {
    out += ",\"";
    out += name;
    out += "\":";
    AppendNumber(out, value);
}

void AppendMember(std::string& out, const char* name, const std::wstring& value) {
    out += ",\"";
    out += name;
    out += "\":";
    // Most texts are ASCII, whose UTF-8 is the text narrowed.
    thread_local std::string narrow;
    narrow.clear();
    for (wchar_t c : value) {
        // Nothing of the value is in `out` yet, so the partly filled buffer is simply dropped and
        // the whole text converted.
        if (static_cast<uint32_t>(c) >= 0x80) {
            AppendJsonString(out, ToUtf8(value));
            return;
        }
        narrow.push_back(static_cast<char>(c));
    }
    AppendJsonString(out, narrow);
}

}  // namespace

void AppendBlockedEventJson(std::string& out, const BlockedEvent& event) {
    // "time" is written by hand because AppendMember puts a comma first, which the first member
    // must not have.
    out += "{\"time\":";
    AppendNumber(out, event.time);
    AppendMember(out, "app", event.app);
    out += ",\"dir\":\"";
    out += DirectionText(event.direction);
    out += '"';
    AppendMember(out, "protocol", event.protocol);
    AppendMember(out, "local_addr", event.local_addr);
    AppendMember(out, "local_port", event.local_port);
    AppendMember(out, "remote_addr", event.remote_addr);
    AppendMember(out, "remote_port", event.remote_port);
    AppendMember(out, "reason", event.reason);
    if (!event.rule.empty()) AppendMember(out, "rule", event.rule);
    if (!event.package_sid.empty()) AppendMember(out, "package_sid", event.package_sid);
    if (!event.service.empty()) AppendMember(out, "service", event.service);
    // A missing "count" stands for a single event.
    if (event.count >= 2) AppendMember(out, "count", event.count);
    out += '}';
}

// Unlike for a blocked event, "count" is written even when it is 1.
Json AllowedConnToJson(const AllowedConn& connection) {
    Json json = Json::MakeObject();
    json["app"] = Json(connection.app);
    if (!connection.package_sid.empty()) json["package_sid"] = Json(connection.package_sid);
    json["dir"] = Json(DirectionText(connection.direction));
    json["protocol"] = Json(static_cast<int64_t>(connection.protocol));
    json["remote_addr"] = Json(connection.remote_addr);
    json["remote_port"] = Json(static_cast<int64_t>(connection.remote_port));
    json["first"] = Json(connection.first);
    json["last"] = Json(connection.last);
    json["count"] = Json(connection.count);
    if (!connection.rule.empty()) json["rule"] = Json(connection.rule);
    return json;
}
