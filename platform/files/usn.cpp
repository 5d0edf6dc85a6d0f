// FSCTL_READ_FILE_USN_DATA. Linux keeps no change journal, so the sequence
// number is derived from everything a journal record would follow: the
// file's identity (device and inode), its status-change and modification
// times to the nanosecond, its size and mode, and its name. Any change of
// content, attributes, name or identity gives a new number; equal numbers
// mean nothing was noticed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/base/sha.h"
#include "platform/files/file_object.h"
#include "platform/machine/machine.h"
#include "platform/trust/sim_trust.h"
#include "platform/base/win_errors.h"
#include "platform/files/win_files.h"
#include "platform/files/win_usn.h"

namespace winsim {
namespace {

std::u16string Utf16Of(const std::wstring& text) {
    std::u16string out;
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c > 0xFFFF && c <= 0x10FFFF) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c > 0x10FFFF ? 0xFFFD : c);
        }
    }
    return out;
}

USN SequenceNumber(const struct stat& st, const std::string& name) {
    struct {
        uint64_t dev, ino, ctimeSec, ctimeNsec, mtimeSec, mtimeNsec, size, mode;
    } facts = {static_cast<uint64_t>(st.st_dev),          static_cast<uint64_t>(st.st_ino),
               static_cast<uint64_t>(st.st_ctim.tv_sec),  static_cast<uint64_t>(st.st_ctim.tv_nsec),
               static_cast<uint64_t>(st.st_mtim.tv_sec),  static_cast<uint64_t>(st.st_mtim.tv_nsec),
               static_cast<uint64_t>(st.st_size),         static_cast<uint64_t>(st.st_mode)};
    unsigned char digest[Sha256::kDigestSize];
    Sha256 hash;
    hash.Update(&facts, sizeof(facts));
    hash.Update(name.data(), name.size());
    hash.Final(digest);
    uint64_t value;
    std::memcpy(&value, digest, sizeof(value));
    return static_cast<USN>(value & 0x7FFFFFFFFFFFFFFFull);
}

LONGLONG FileTimeOf(const struct timespec& ts) {
    return (static_cast<LONGLONG>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
}

}  // namespace

void SetChangeJournalAvailable(bool available) { files::SetJournalOff(!available); }

bool ChangeJournalAvailable() { return !files::JournalOff(); }

}  // namespace winsim

using namespace winsim;

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    if (bytesReturned) *bytesReturned = 0;
    auto file = ObjectAs<FileObject>(device);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (ioControlCode != FSCTL_READ_FILE_USN_DATA) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    if (overlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!bytesReturned) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WORD major = 2;
    if (inBuffer && inBufferSize >= sizeof(READ_FILE_USN_DATA)) {
        READ_FILE_USN_DATA want;
        std::memcpy(&want, inBuffer, sizeof(want));
        if (want.MinMajorVersion > want.MaxMajorVersion || want.MinMajorVersion > 3 || want.MaxMajorVersion < 2) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        major = want.MaxMajorVersion >= 3 ? 3 : 2;
    }
    if (files::JournalOff(file.get())) {
        SetLastError(ERROR_JOURNAL_NOT_ACTIVE);
        return FALSE;
    }
    struct stat st;
    if (fstat(file->Fd(), &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const std::string& host = file->HostPath();
    std::string name = host.substr(host.rfind('/') + 1);
    std::u16string name16 = Utf16Of(Widen(name));
    USN usn = SequenceNumber(st, name);

    const size_t nameOffset = major == 3 ? offsetof(USN_RECORD_V3, FileName) : offsetof(USN_RECORD_V2, FileName);
    const size_t nameBytes = name16.size() * sizeof(char16_t);
    const size_t length = (nameOffset + nameBytes + 7) & ~static_cast<size_t>(7);
    if (!outBuffer || outBufferSize < length) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memset(outBuffer, 0, length);
    DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (!(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
    auto fill = [&](auto* record) {
        record->RecordLength = static_cast<DWORD>(length);
        record->MajorVersion = major;
        record->MinorVersion = 0;
        record->Usn = usn;
        record->TimeStamp.QuadPart = FileTimeOf(st.st_ctim);
        record->Reason = USN_REASON_CLOSE;
        record->FileAttributes = attributes;
        record->FileNameLength = static_cast<WORD>(nameBytes);
        record->FileNameOffset = static_cast<WORD>(nameOffset);
    };
    if (major == 3) {
        auto* record = static_cast<USN_RECORD_V3*>(outBuffer);
        fill(record);
        uint64_t ids[2] = {static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)};
        std::memcpy(record->FileReferenceNumber.Identifier, ids, sizeof(ids));
    } else {
        auto* record = static_cast<USN_RECORD_V2*>(outBuffer);
        fill(record);
        record->FileReferenceNumber = static_cast<DWORDLONG>(st.st_ino);
    }
    std::memcpy(static_cast<unsigned char*>(outBuffer) + nameOffset, name16.data(), nameBytes);
    *bytesReturned = static_cast<DWORD>(length);
    return TRUE;
}
