// The records that carry a resolved configuration into the filter builder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One resolved target of an application entry: a program file, the image of
// a service (with its service SID) or an app package (with its package SID).
struct FilterTarget {
    // A program path, a service's image path, "System" for the kernel, or the
    // entry's own "package:" text for an app package.
    std::wstring path;
    bool allow = false;      // permit (true) or block (false)
    bool inbound = false;    // an allowed target also gets inbound permits
    bool integrity = false;  // a changed program kept blocked above everything else
    std::wstring service_sid;  // text form; empty unless a service
    std::wstring label;        // "service <display name>" or "app package <name>"; empty for files
    std::wstring package_sid;  // text form; empty unless an app package
    bool pinned = false;       // allowed on a recorded signer or SHA-256, so watched for changes
    // The app id the apply's resolution refreshed for the file (GetFileIdentity),
    // carried to the filters instead of looked up again; valid while that
    // refresh is open, null when it gave none. It follows from the path, so
    // it never tells two targets apart.
    struct CarriedAppId {
        const std::vector<uint8_t>* bytes = nullptr;
        bool operator==(const CarriedAppId&) const { return true; }
    } app_id{};

    bool operator==(const FilterTarget&) const = default;
};
