/*
 * Builds a module program file and puts it on the test machine. A manifest text from LanManifest
 * goes into a section of the file made by ModuleFileWith, and PutModuleFile writes those bytes,
 * points the shipped-file table at them and signs the file last.
 */
#include "service/host/tests/support/module_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/base/sim_resources.h"
#include "platform/machine/machine.h"
#include "platform/trust/sim_trust.h"
#include "shared/text.h"

// `extra` follows the closing bracket of "network" directly, so it must begin with a comma, as in
// ,"a":1.
std::string LanManifest(const std::string& extra) {
    return "{\"id\":\"lan-messages\",\"name\":\"LAN messages\",\"version\":\"1.0.0\",\"publisher\":\"" +
           ToUtf8(kMakerPublisherName) +
           "\",\"description\":\"Short messages between computers of the local network.\","
           "\"network\":[{\"dir\":\"both\",\"protocol\":\"udp\",\"port\":47652,\"scope\":\"lan\","
           "\"why\":\"Messages to and from the local network\"}]" +
           extra + "}";
}

std::string ModuleFileWith(const std::string* manifest) {
    // Only a null pointer leaves the section out; an empty manifest still gets one.
    if (!manifest) return winsim::ElfWithSections({{".text", "module code"}});
    return winsim::ElfWithSections({{".text", "module code"}, {winsim::ResourceSectionName("10", "BMMANIFEST"), *manifest}});
}

// A failed ASSERT leaves only this function: the caller goes on, with the table or the signature
// possibly not set.
void PutModuleFile(const std::string& content, bool shipped, const std::wstring& signer) {
    std::string host;
    ASSERT_TRUE(winsim::HostPathOf(kTestModulePath, host));
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    {
        // The scope closes the stream, so that the whole content is on disk before it is hashed.
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        out << content;
    }
    unsigned char digest[32];
    ASSERT_TRUE(winsim::Sha256OfHostFile(host, digest));
    // Replaces the whole table with one row. A digest of 32 bytes makes 64 hex digits, so the row
    // of a file that is not shipped has the same length without being taken from the file.
    ShippedModules() = {{L"lan-messages", shipped ? FromUtf8(winsim::HexOf(digest, 32)) : std::wstring(64, L'0'),
                         kMakerPublisherName}};
    if (!signer.empty()) {
        std::string error;
        ASSERT_TRUE(winsim::SignFile(kTestModulePath, signer, &error)) << error;
    }
}
