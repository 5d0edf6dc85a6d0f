// The simulated Windows machine: one folder on the Linux host that every
// program started against it shares. Internal to the platform layer and to
// tests; the system's code sees only win.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace winsim {

// The machine folder: $WINSIM_ROOT, else a default folder for the run command.
std::string MachineRoot();
// Points this process (and the programs it starts) at another machine.
void SetMachineRoot(const std::string& root);

// Lays out a new machine in `root` (drives, known folders, environment).
// An existing machine folder is left as it is.
bool CreateMachine(const std::string& root, std::string* error);

// Machine state files live below <root>/machine.
std::string StatePath(const std::string& name);

// Replaces a host file whole: a unique temporary file beside it, flushed to
// disk (unless not `durable`: a file that lives no longer than the machine's
// run), then renamed over it, so readers in other processes never see half.
bool WriteFileWhole(const std::string& hostPath, const void* data, size_t size, unsigned mode = 0644,
                    bool durable = true);
bool WriteFileWhole(const std::string& hostPath, const std::string& data, unsigned mode = 0644);
// A host file's bytes; false when it cannot be opened.
bool ReadFileWhole(const std::string& hostPath, std::string& data);

// What a state file looked like when it was last read, so a cache of its
// content is used only while the file stays the same.
class FileStamp {
public:
    // Records the file as it is now (take it before reading); false when missing.
    bool Take(const std::string& hostPath);
    // True while `hostPath` is still the file stamped. File times are coarse
    // and a freed inode number comes back at once, so a file replaced moments
    // ago can look unchanged: only a file that has been still for two seconds
    // matches.
    bool Matches(const std::string& hostPath) const;
    void Clear() { valid_ = false; }

private:
    bool valid_ = false;
    std::string path_;
    uint64_t dev_ = 0, ino_ = 0;
    int64_t size_ = 0, sec_ = 0, nsec_ = 0;
};

// An advisory lock on a lock file of the machine, held for the object's life;
// it serialises writers of one state file across processes.
class MachineFileLock {
public:
    explicit MachineFileLock(const std::string& lockPath, bool exclusive = true);
    ~MachineFileLock();
    MachineFileLock(const MachineFileLock&) = delete;
    MachineFileLock& operator=(const MachineFileLock&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Windows path -> host path. Drive C: is <root>/drive_c, Z: is the host's
// root; "\\?\" and "\\?\UNC\" forms are understood and UNC shares live in
// <root>/unc/<server>/<share>. Existing components match without regard to
// case; missing ones are kept as written. False for a path that names no
// drive or share.
bool HostPathOf(const std::wstring& windowsPath, std::string& host);
// The host path HostPathOf gives when the path exists as written, without
// looking: a caller whose own look at it succeeds needs no other. False for a
// path with "." or ".." pieces, or that names no drive or share or only one.
bool HostPathAsWritten(const std::wstring& windowsPath, std::string& host);
// Host path -> Windows path ("C:\..." inside drive_c, "Z:\..." elsewhere).
std::wstring WindowsPathOf(const std::string& hostPath);

// UTF-8 <-> wide text for the layer's own use (wchar_t holds code points here).
std::string Narrow(const std::wstring& text);
std::wstring Widen(const std::string& text);

// Who the running process is on the simulated machine.
enum class Account { LocalSystem, Administrator, User };
struct Identity {
    Account account = Account::User;
    std::wstring userName;  // "SYSTEM" for LocalSystem
    std::wstring sid;       // string SID of the user
    bool elevated = false;
};
// From $WINSIM_IDENTITY ("system", "admin[:name]", "limited:<name>" for an
// administrator's limited token, "user:<name>"), else uid 0
// is an elevated administrator and every other uid a standard user.
Identity CurrentIdentity();
// The identity such a $WINSIM_IDENTITY text names (as CurrentIdentity reads it).
Identity IdentityFromSpec(const std::string& spec);
// For tests: makes this process act as `identity` until reset with nullptr.
void SetIdentityForTesting(const Identity* identity);

// Well-known identities of the machine.
Identity SystemIdentity();
Identity AdminIdentity();
Identity UserIdentity(const std::wstring& name);

// Drive letters other than C: and Z: are folders or links <root>/drive_<letter>.
// Maps `letter` to the network share "\\server\share" (a link into
// <root>/unc, the share folder created when missing), replacing an earlier
// mapping of that letter. False for C:, Z:, a letter that is a real folder or
// a malformed share.
bool MapNetworkDrive(wchar_t letter, const std::wstring& share);
// The Windows path of a host path whose links are already resolved: inside
// drive_c "C:\...", inside another drive folder "<letter>:\...", inside unc
// "\\server\share\...", anywhere else "Z:\...". Used for final paths, where a
// file on a mapped drive shows its share.
std::wstring FinalWindowsPathOf(const std::string& realHostPath);

}  // namespace winsim
