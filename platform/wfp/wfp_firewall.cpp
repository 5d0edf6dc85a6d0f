// The Windows Defender Firewall of the simulated machine: its rule store and
// the objects its service keeps in the engine (see sim_firewall.h).
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/base/win_memory.h"
#include "platform/wfp/sim_firewall.h"
#include "platform/wfp/wfp_internal.h"

namespace winsim::wfp {
namespace {

// Filter ids of the firewall's objects: a range of their own, far above the
// ids the engine hands out, derived from the filter's key so that every
// process of the machine gives the same id.
constexpr uint64_t kFirewallIdBase = 0x7F00000000000000ull;

std::string FirewallDir(const std::string& root) { return root + "/machine/firewall"; }
std::string RulesPath(const std::string& root) { return FirewallDir(root) + "/rules.txt"; }
// The switch is the existence of this file and its content is not read: while it exists,
// AddFirewallObjects adds nothing and FirewallOn reports false.
std::string OffPath(const std::string& root) { return FirewallDir(root) + "/off"; }

// Mixes in one byte at a time, xor first and then multiply, with overflow wrapping modulo 2^64.
// The parameter h lets a caller start from an earlier hash. Filter keys and ids both come from
// this, so any change to the constants or the order gives every firewall filter a new identity.
uint64_t Fnv(const void* data, size_t size, uint64_t h = 1469598103934665603ull) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// A key of the firewall's filter for a rule on one layer, the same on every load.
GUID RuleKey(const std::wstring& name, const GUID& layer) {
    // The first eight bytes depend on the name alone, the last eight on the layer hashed from a
    // seed made of the name's hash. One rule therefore gets a different key on the IPv4 and the
    // IPv6 layer. The name is a rule's whole identity: two rules of the same name share a key on a
    // layer, and in AddFilter the later one takes the place of the earlier.
    std::string text = Narrow(name);
    uint64_t a = Fnv(text.data(), text.size());
    uint64_t b = Fnv(&layer, sizeof layer, a ^ 0x5bd1e995u);
    GUID g;
    memcpy(&g, &a, 8);
    memcpy(reinterpret_cast<uint8_t*>(&g) + 8, &b, 8);
    // Puts 4 in the top four bits, the version field of a random GUID, and keeps the other twelve:
    // 0xABCD becomes 0x4BCD.
    g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFF) | 0x4000);
    return g;
}

// Keeps the low 56 bits of the hash and sets the top byte to 0x7F, so each id lies between
// 0x7F00000000000000 and 0x7FFFFFFFFFFFFFFF.
uint64_t IdOf(const GUID& key) { return kFirewallIdBase | (Fnv(&key, sizeof key) & 0x00FFFFFFFFFFFFFFull); }

// Readable by every caller; only the firewall service (LocalSystem) changes them.
const Bytes& FirewallSd() {
    // Built once, on the first call, and handed out by reference afterwards. If the conversion
    // fails, the result stays empty for the life of the process.
    static const Bytes sd = [] {
        PSECURITY_DESCRIPTOR p = nullptr;
        ULONG size = 0;
        Bytes out;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYG:SYD:(A;;GA;;;SY)(A;;GR;;;BA)(A;;GR;;;WD)",
                                                                 SDDL_REVISION_1, &p, &size)) {
            // The conversion returns a self-relative descriptor, one block without outside
            // pointers, so copying its bytes before LocalFree is enough.
            out.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + size);
            LocalFree(p);
        }
        return out;
    }();
    return sd;
}

Value Number(uint32_t type, uint64_t n) {
    Value v;
    v.type = type;
    v.num = n;
    return v;
}

// Adds a filter or replaces the one with the same key, since the id follows from the key. The body
// is filled inside MakeFilter because it is shared as const afterwards.
void AddFilter(Store& store, const GUID& key, const std::wstring& name, const GUID& layer, uint32_t action,
               uint64_t weight, std::vector<Condition> conditions) {
    auto f = MakeFilter(key, IdOf(key), [&](FilterBody& b) {
        b.display.hasName = true;
        b.display.name = name;
        b.flags = FWPM_FILTER_FLAG_PERSISTENT;
        b.hasProvider = true;
        b.provider = kFirewallProvider;
        b.layer = layer;
        b.sublayer = kFirewallSubLayer;
        b.weight = Number(FWP_UINT64, weight);
        // The weight is given as a full 64-bit number, so the effective weight is that same number
        // and the engine has none to work out.
        b.effectiveWeight = weight;
        b.conditions = std::move(conditions);
        b.actionType = action;
        b.sd = FirewallSd();
        // This mark is how RemoveFirewallObjects and Refresh tell the firewall's filters from
        // those that callers added.
        b.seeded = true;
    });
    // Both maps must change together: filterIds leads from the key to the id, and filters from the
    // id to the filter.
    store.filterIds[f->key] = f->id;
    store.filters[f->id] = f;
}

// The value bytes of the address masks that LocalSubnet stands for.
std::vector<Bytes> LocalSubnets(bool v6) {
    std::vector<Bytes> out;
    if (!v6) {
        const std::pair<uint32_t, uint32_t> nets[] = {{0x0A000000u, 0xFF000000u},
                                                      {0xAC100000u, 0xFFF00000u},
                                                      {0xC0A80000u, 0xFFFF0000u},
                                                      {0xA9FE0000u, 0xFFFF0000u}};
        for (const auto& [addr, mask] : nets) {
            FWP_V4_ADDR_AND_MASK m;
            m.addr = addr;
            m.mask = mask;
            out.emplace_back(reinterpret_cast<const uint8_t*>(&m), reinterpret_cast<const uint8_t*>(&m) + sizeof m);
        }
    } else {
        // An IPv6 value is 17 bytes, sixteen of address and one of prefix length. These two are
        // fe80::/10 and fc00::/7.
        Bytes linkLocal(17, 0), unique(17, 0);
        linkLocal[0] = 0xFE;
        linkLocal[1] = 0x80;
        linkLocal[16] = 10;
        unique[0] = 0xFC;
        unique[16] = 7;
        out = {linkLocal, unique};
    }
    return out;
}

// Turns "80,5000-5010" into the pairs (80, 80) and (5000, 5010). The word "any" succeeds with an
// empty list, which means no limit on ports, so an empty text has to fail instead of passing for
// "any". After a failure the list may hold the parts read before the bad one.
bool ParsePorts(const std::string& text, std::vector<std::pair<uint16_t, uint16_t>>& ports) {
    ports.clear();
    if (text == "any") return true;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        unsigned long low = 0, high = 0;
        char* end = nullptr;
        low = strtoul(part.c_str(), &end, 10);
        // No digits were read, as for the empty part in "80,,443".
        if (end == part.c_str()) return false;
        high = low;
        if (*end == '-') {
            const char* rest = end + 1;
            high = strtoul(rest, &end, 10);
            if (end == rest) return false;
        }
        // By now end points past the last number read, so anything left, as in "80x" or "1-2-3",
        // is refused. So are port 0, numbers above 65535 and reversed ranges such as "90-80".
        if (*end || low == 0 || low > 65535 || high < low || high > 65535) return false;
        ports.emplace_back(static_cast<uint16_t>(low), static_cast<uint16_t>(high));
    }
    return !ports.empty();
}

}  // namespace

// Reads one tab-separated line as FirewallRuleLine writes it. The words are matched exactly, case
// included. A wrong field count or an empty name leaves the caller's rule untouched; a later
// failure leaves it partly filled, so use it only when the result is true.
bool ParseFirewallRule(const std::string& line, FirewallRule& rule) {
    std::vector<std::string> fields;
    size_t pos = 0;
    for (;;) {
        // Empty fields are kept, the last one included, so a line with an empty description still
        // counts eleven fields.
        size_t tab = line.find('\t', pos);
        fields.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
        if (tab == std::string::npos) break;
        pos = tab + 1;
    }
    if ((fields.size() != 7 && fields.size() != 11) || fields[0].empty()) return false;
    rule = FirewallRule();
    rule.name = Widen(fields[0]);
    if (fields[1] != "in" && fields[1] != "out") return false;
    rule.inbound = fields[1] == "in";
    if (fields[2] != "allow" && fields[2] != "block") return false;
    rule.allow = fields[2] == "allow";
    if (fields[3] != "yes" && fields[3] != "no") return false;
    rule.enabled = fields[3] == "yes";
    // The word "any" leaves the protocol at its default. The number 0 is refused because
    // FirewallRuleLine and AddFirewallObjects take 0 to mean any protocol.
    if (fields[4] == "tcp") {
        rule.protocol = 6;
    } else if (fields[4] == "udp") {
        rule.protocol = 17;
    } else if (fields[4] != "any") {
        char* end = nullptr;
        unsigned long n = strtoul(fields[4].c_str(), &end, 10);
        if (fields[4].empty() || *end || n == 0 || n > 255) return false;
        rule.protocol = static_cast<uint8_t>(n);
    }
    if (!ParsePorts(fields[5], rule.localPorts)) return false;
    if (fields[6].empty()) return false;
    // An empty program means any program, so the word itself is not stored.
    if (fields[6] != "any") rule.program = Widen(fields[6]);
    if (fields.size() == 11) {
        rule.grouping = Widen(fields[7]);
        if (fields[8] != "any" && fields[8] != "LocalSubnet") return false;
        rule.localSubnet = fields[8] == "LocalSubnet";
        char* end = nullptr;
        unsigned long profiles = strtoul(fields[9].c_str(), &end, 10);
        if (fields[9].empty() || *end || profiles > 0xFFFFFFFFul) return false;
        rule.profiles = static_cast<uint32_t>(profiles);
        rule.description = Widen(fields[10]);
    }
    return true;
}

// The inverse of ParseFirewallRule. The four extra fields are written together or not at all: when
// grouping, remote address, profiles and description all hold the values tested below, the line
// ends after the program, as in "Web, in, allow, yes, tcp, 80, any" with tabs for the commas.
std::string FirewallRuleLine(const FirewallRule& rule) {
    std::string protocol = rule.protocol == 0 ? "any" : rule.protocol == 6 ? "tcp" : rule.protocol == 17 ? "udp"
                                                                                      : std::to_string(rule.protocol);
    std::string ports;
    for (const auto& [low, high] : rule.localPorts) {
        if (!ports.empty()) ports += ",";
        ports += std::to_string(low);
        if (high != low) ports += "-" + std::to_string(high);
    }
    if (ports.empty()) ports = "any";
    return Narrow(rule.name) + "\t" + (rule.inbound ? "in" : "out") + "\t" + (rule.allow ? "allow" : "block") + "\t" +
           (rule.enabled ? "yes" : "no") + "\t" + protocol + "\t" + ports + "\t" +
           (rule.program.empty() ? std::string("any") : Narrow(rule.program)) +
           (rule.grouping.empty() && !rule.localSubnet && rule.profiles == 0x7FFFFFFF && rule.description.empty()
                ? std::string()
                : "\t" + Narrow(rule.grouping) + "\t" + (rule.localSubnet ? "LocalSubnet" : "any") + "\t" +
                      std::to_string(rule.profiles) + "\t" + Narrow(rule.description));
}

namespace {

// All or nothing: one bad line empties the list and fails the read. A file that is missing or
// cannot be opened yields no lines and so counts as an empty rule set, with success.
bool ReadRulesOf(const std::string& root, std::vector<FirewallRule>& rules, std::string* error) {
    rules.clear();
    std::ifstream in(RulesPath(root));
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Blank lines and comments are counted too, so the number in the error matches what an
        // editor shows.
        ++number;
        // getline leaves the carriage return of a CRLF file, which would otherwise become part of
        // the last field.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        FirewallRule rule;
        if (!ParseFirewallRule(line, rule)) {
            if (error) *error = "line " + std::to_string(number) + " is no rule";
            rules.clear();
            return false;
        }
        rules.push_back(std::move(rule));
    }
    return true;
}

}  // namespace

void AddFirewallObjects(Store& store, const std::string& root) {
    // With the firewall off, not even the provider and sublayer are made. Refresh relies on this:
    // it removes the old objects, calls this function and ends up with none.
    if (access(OffPath(root).c_str(), F_OK) == 0) return;
    Provider p;
    p.key = kFirewallProvider;
    p.display.hasName = p.display.hasDescription = true;
    p.display.name = L"Microsoft Windows Defender Firewall";
    p.display.description = L"Microsoft Windows Defender Firewall";
    p.flags = FWPM_PROVIDER_FLAG_PERSISTENT;
    p.hasServiceName = true;
    p.serviceName = L"MpsSvc";
    p.sd = FirewallSd();
    p.seeded = true;
    store.providers[p.key] = p;

    SubLayer s;
    s.key = kFirewallSubLayer;
    s.display.hasName = s.display.hasDescription = true;
    s.display.name = L"WFP Built-in Windows Defender Firewall Sublayer";
    s.display.description = L"The sublayer of the Windows Defender Firewall's filters.";
    s.flags = FWPM_SUBLAYER_FLAG_PERSISTENT;
    s.hasProvider = true;
    s.provider = kFirewallProvider;
    // The documentation consulted gives no number for this sublayer's weight;
    // the middle of the range is chosen. Its block overrules any permit that
    // keeps its action right, whichever sublayer is tried first.
    s.weight = 0x8000;
    s.sd = FirewallSd();
    s.seeded = true;
    store.sublayers[s.key] = s;

    std::vector<FirewallRule> rules;
    // The result is ignored on purpose of the flow below: a file with a bad line gives an empty
    // list, so only the inbound block and the loopback permit are made and no rule opens anything.
    ReadRulesOf(root, rules, nullptr);
    // Each rule is made once per address family, as a filter on the IPv4 and another on the IPv6
    // inbound layer.
    for (bool v6 : {false, true}) {
        const LayerInfo* layer = LayerFor(true, v6);
        // Unsolicited inbound connections are blocked unless a rule allows them.
        AddFilter(store, RuleKey(L"#block", layer->key), L"Windows Defender Firewall: block inbound", layer->key,
                  FWP_ACTION_BLOCK, 1, {});
        // The weight 0x7FFFFFFFFFFFFFFF puts this permit above the rules, which start at 0x1000,
        // and above the block at 1. The names "#loopback" and "#block" cannot meet a rule's name,
        // because ReadRulesOf skips lines that start with '#'.
        Condition loopback;
        loopback.field = FWPM_CONDITION_FLAGS;
        loopback.match = FWP_MATCH_FLAGS_ALL_SET;
        loopback.value = Number(FWP_UINT32, FWP_CONDITION_FLAG_IS_LOOPBACK);
        AddFilter(store, RuleKey(L"#loopback", layer->key), L"Windows Defender Firewall: loopback", layer->key,
                  FWP_ACTION_PERMIT, ~0ull >> 1, {loopback});
        // Starts again for each layer and grows by one per filter, so a later rule in the file
        // outweighs an earlier one, and all of them outweigh the block.
        uint64_t weight = 0x1000;
        for (const FirewallRule& rule : rules) {
            // Only enabled inbound allow rules become filters; the others stay in the rule file
            // and add nothing to the engine.
            if (!rule.inbound || !rule.allow || !rule.enabled) continue;
            std::vector<Condition> conditions;
            if (rule.protocol) {
                Condition c;
                c.field = FWPM_CONDITION_IP_PROTOCOL;
                c.match = FWP_MATCH_EQUAL;
                c.value = Number(FWP_UINT8, rule.protocol);
                conditions.push_back(c);
            }
            // By WFP's convention, conditions on the same field are alternatives while different
            // fields must all match. Ports 80 and 443 with tcp thus mean tcp and either port. The
            // subnets below work the same way.
            for (const auto& [low, high] : rule.localPorts) {
                Condition c;
                c.field = FWPM_CONDITION_IP_LOCAL_PORT;
                if (low == high) {
                    c.match = FWP_MATCH_EQUAL;
                    c.value = Number(FWP_UINT16, low);
                } else {
                    c.match = FWP_MATCH_RANGE;
                    c.value.type = FWP_RANGE_TYPE;
                    c.value.SetRange(Number(FWP_UINT16, low), Number(FWP_UINT16, high));
                }
                conditions.push_back(c);
            }
            if (rule.localSubnet) {
                for (const auto& net : LocalSubnets(v6)) {
                    Condition c;
                    c.field = FWPM_CONDITION_IP_REMOTE_ADDRESS;
                    c.match = FWP_MATCH_EQUAL;
                    c.value.type = v6 ? FWP_V6_ADDR_MASK : FWP_V4_ADDR_MASK;
                    c.value.bytes = net;
                    conditions.push_back(c);
                }
            }
            if (!rule.program.empty()) {
                Condition c;
                c.field = FWPM_CONDITION_ALE_APP_ID;
                c.match = FWP_MATCH_EQUAL;
                c.value.type = FWP_BYTE_BLOB_TYPE;
                DWORD e = 0;
                Bytes appId;
                // The file need not exist, as requireFile is false. When no id can be made the
                // rule is skipped: adding it without this condition would open its ports to every
                // program. The skip comes before weight++ and uses up no weight.
                if (!AppIdOf(rule.program, appId, false, e)) continue;
                c.value.bytes = std::move(appId);
                conditions.push_back(c);
            }
            AddFilter(store, RuleKey(rule.name, layer->key), rule.name, layer->key, FWP_ACTION_PERMIT, weight++,
                      std::move(conditions));
        }
    }
}

// Takes out just the objects marked seeded, in both filter maps, and leaves those of callers and
// the built-in sublayers not so marked.
void RemoveFirewallObjects(Store& store) {
    for (auto it = store.filters.begin(); it != store.filters.end();) {
        if (it->second->body->seeded) {
            // The key is read through the iterator, so this must come before the filter itself is
            // erased.
            store.filterIds.erase(it->second->key);
            it = store.filters.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = store.sublayers.begin(); it != store.sublayers.end();)
        it = it->second.seeded ? store.sublayers.erase(it) : std::next(it);
    for (auto it = store.providers.begin(); it != store.providers.end();)
        it = it->second.seeded ? store.providers.erase(it) : std::next(it);
}

namespace {

using Seeded = std::map<GUID, FilterPtr, GuidLess>;

// The firewall's filters as the policy files make them now.
Seeded FirewallFilters() {
    // A scratch store, used only to run AddFirewallObjects. The filters outlive it because the
    // returned map shares their ownership.
    Store store;
    AddFirewallObjects(store, MachineRoot());
    Seeded filters;
    for (const auto& [id, f] : store.filters) filters[f->key] = f;
    return filters;
}

// Brings the engine's firewall objects in line with the store and the
// switch, as the firewall service does when its policy changes; `before`
// are its filters as they were.
bool Refresh(const Seeded& before) {
    Engine& engine = Engine::Current();
    DWORD error = 0;
    int fd = engine.LockWriter(INFINITE, error);
    if (fd < 0) return false;
    std::shared_ptr<const Store> base = engine.Committed(&error, true);
    if (!base) {
        engine.UnlockWriter(fd);
        return false;
    }
    Store work = *base;
    // Removing everything seeded and making it again also covers rules that were deleted or
    // edited, with no need to compare them.
    RemoveFirewallObjects(work);
    AddFirewallObjects(work, MachineRoot());
    // Tells other processes to make their own firewall objects again from the files.
    work.reseeded = true;
    FilterChanges changes;
    // Changes are found by key. If rules A and B become B and C, A is reported deleted and C
    // added, once per layer. A rule edited under its old name keeps its key, so its new content is
    // published without a change entry.
    for (const auto& [key, f] : before)
        if (!work.filterIds.count(key)) changes.push_back(FilterChange{f, FWPM_CHANGE_DELETE});
    for (const auto& [id, f] : work.filters)
        if (f->body->seeded && !before.count(f->key)) changes.push_back(FilterChange{f, FWPM_CHANGE_ADD});
    DWORD e = engine.Publish(*base, work, changes);
    engine.UnlockWriter(fd);
    return e == ERROR_SUCCESS;
}

}  // namespace

bool ReadFirewallRules(std::vector<FirewallRule>& rules, std::string* error) {
    return ReadRulesOf(MachineRoot(), rules, error);
}

// Replaces the whole rule set. Returns false if a rule does not survive being written and read
// back, if the file cannot be written, or if the engine cannot be refreshed; in the last case the
// new file is already in place.
bool WriteFirewallRules(const std::vector<FirewallRule>& rules) {
    // Must run before the file is written, since it builds the old filters from the files as they
    // are now.
    Seeded before = FirewallFilters();
    std::string root = MachineRoot();
    mkdir(FirewallDir(root).c_str(), 0755);
    std::string text = "# Windows Defender Firewall rules: name, direction, action, enabled, protocol, local ports, "
                       "program[, grouping, remote, profiles, description] (tab-separated)\n";
    for (const FirewallRule& r : rules) {
        FirewallRule check;
        // Checks each rule by reading back its own line, before anything reaches the disk. A tab
        // inside a name, for instance, adds a field and makes the count wrong.
        if (!ParseFirewallRule(FirewallRuleLine(r), check)) return false;
        text += FirewallRuleLine(r) + "\n";
    }
    return WriteFileWhole(RulesPath(root), text) && Refresh(before);
}

bool SetFirewallOn(bool on) {
    Seeded before = FirewallFilters();
    std::string root = MachineRoot();
    mkdir(FirewallDir(root).c_str(), 0755);
    // Removing a switch file that is not there counts as success, so turning on a firewall that is
    // already on works. Turning it off leaves no filters to make, and Refresh reports each earlier
    // one as deleted.
    bool ok = on ? (unlink(OffPath(root).c_str()) == 0 || errno == ENOENT) : WriteFileWhole(OffPath(root), "off\n");
    return ok && Refresh(before);
}

// Without the file the firewall is on, which is also the state of a new machine.
bool FirewallOn() { return access(OffPath(MachineRoot()).c_str(), F_OK) != 0; }

namespace {
std::string PolicyOffPath(const std::string& root) { return FirewallDir(root) + "/policy-unavailable"; }
}  // namespace

// Sets or clears a marker of its own and does not call Refresh: the filters in the engine and the
// on/off switch stay as they are.
bool SetFirewallPolicyAvailable(bool available) {
    std::string root = MachineRoot();
    // mkdir makes one level at a time, so the parent comes first. Its result is not needed, as an
    // existing directory is the usual case and a real failure shows when the marker is written.
    mkdir((root + "/machine").c_str(), 0755);
    mkdir(FirewallDir(root).c_str(), 0755);
    return available ? (unlink(PolicyOffPath(root).c_str()) == 0 || errno == ENOENT)
                     : WriteFileWhole(PolicyOffPath(root), "unavailable\n");
}

bool FirewallPolicyAvailable() { return access(PolicyOffPath(MachineRoot()).c_str(), F_OK) != 0; }

}  // namespace winsim::wfp
