/*
 * Builds the JSON values and sealed datagrams a peer would send, and opens datagrams for
 * inspection. A value from MessageValue or AckValue goes through Seal, which dumps it to text,
 * into SealRaw, which encrypts it under the group's key; Feed then hands the bytes to a ChatNet as
 * if they had just been received. OpenDatagram is the way back and must agree with SealRaw on the
 * layout: magic, group id, nonce, ciphertext, tag.
 */
#include "modules/lan-messages/tests/support/lan_support.h"

#include <cstdio>
#include <cstring>

#include "platform/win.h"

namespace lantest {

lan::ChatGroup FixedGroup(uint8_t seed, const std::wstring& name) {
    lan::ChatGroup g;
    lan::GroupFromCode(name, lan::CodeFromSecret(lan::Bytes(lan::kSecretBytes, seed)), g);
    return g;
}

Json MessageValue(const std::string& id, const std::string& from, const std::string& name, int64_t ts,
                  const std::string& text) {
    Json v = Json::MakeObject();
    v["t"] = Json("msg");
    v["id"] = Json(id.c_str());
    v["from"] = Json(from.c_str());
    v["name"] = Json(name.c_str());
    v["ts"] = Json(ts);
    v["text"] = Json(text.c_str());
    return v;
}

Json AckValue(const std::string& id, const std::string& of, const std::string& from, const std::string& name,
              int64_t ts) {
    Json v = Json::MakeObject();
    v["t"] = Json("ack");
    v["id"] = Json(id.c_str());
    v["of"] = Json(of.c_str());
    v["from"] = Json(from.c_str());
    v["name"] = Json(name.c_str());
    v["ts"] = Json(ts);
    return v;
}

std::string SealRaw(const lan::ChatGroup& group, const std::string& plain) {
    std::string d(lan::kHeaderBytes + plain.size() + lan::kTagBytes, '\0');
    auto* p = reinterpret_cast<uint8_t*>(d.data());
    std::memcpy(p, "BMM1", 4);
    std::memcpy(p + 4, group.groupId.data(), 8);
    // A fresh nonce for each datagram, since GCM must not use one twice under the same key; the
    // same plaintext therefore seals to different bytes each time.
    lan::RandomBytes(p + 12, 12);
    // The header goes in as associated data: it stays readable, but changing its magic, group id
    // or nonce makes opening fail.
    lan::GcmSeal(group.key, p + 12, p, lan::kHeaderBytes, reinterpret_cast<const uint8_t*>(plain.data()),
                 plain.size(), p + lan::kHeaderBytes, p + lan::kHeaderBytes + plain.size());
    return d;
}

std::string Seal(const lan::ChatGroup& group, const Json& value) { return SealRaw(group, value.Dump()); }

bool OpenDatagram(const lan::ChatGroup& group, const std::string& datagram, Json& value) {
    // The size check has to come first, because the comparisons and the subtraction below rely on
    // a full header and tag being there.
    if (datagram.size() < lan::kMinDatagram || datagram.compare(0, 4, "BMM1") != 0 ||
        std::memcmp(datagram.data() + 4, group.groupId.data(), 8) != 0)
        return false;
    auto* p = reinterpret_cast<const uint8_t*>(datagram.data());
    size_t n = datagram.size() - lan::kHeaderBytes - lan::kTagBytes;
    std::string plain(n, '\0');
    if (!lan::GcmOpen(group.key, p + 12, p, lan::kHeaderBytes, p + lan::kHeaderBytes, n, p + datagram.size() - 16,
                      reinterpret_cast<uint8_t*>(plain.data())))
        return false;
    return Json::Parse(plain, value);
}

void Feed(lan::ChatNet& net, const std::string& datagram) {
    SOCKADDR_IN from;
    std::memset(&from, 0, sizeof from);
    from.sin_family = AF_INET;
    net.OnDatagram(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), from);
}

std::string HexId(uint64_t n) {
    // Room for 16 digits and the terminating zero; small numbers are padded, so 10 gives
    // 000000000000000a.
    char buf[17];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
    return buf;
}

}  // namespace lantest
