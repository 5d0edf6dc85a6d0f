// The firewall's policy objects over the machine's rule store
// (platform/wfp/sim_firewall.h): adding or removing a rule rewrites the store
// and the firewall's filters follow it at once. Rule objects handed out by the
// collection are copies; changing one changes nothing in the store.
#include <atomic>
#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/win_errors.h"
#include "platform/com/com_classes.h"
#include "platform/machine/machine.h"
#include "platform/netfw/win_netfw.h"
#include "platform/wfp/sim_firewall.h"

namespace winsim {
namespace {

// What a client sees when the firewall service does not answer: "There are
// no more endpoints available from the endpoint mapper."
constexpr HRESULT kPolicyUnavailable = static_cast<HRESULT>(0x800706D9L);
// Win32 error 2 (file not found) in HRESULT form: 0x8007 marks a Win32 code and the low 16 bits
// hold the 2. Rules::Item answers it for an unknown name.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002L);

// Store rewrites of this process, one at a time.
std::mutex& StoreLock() {
    // Add, Remove and EnableRuleGroup hold this lock from their read to their write; otherwise two
    // threads could start from the same list and the later write would drop the earlier change.
    // The mutex is not recursive, so a method holding it must not call another one that takes it.
    static std::mutex m;
    return m;
}

// A null BSTR counts as an empty string, so callers need no null check of their own.
std::wstring Text(BSTR s) { return s ? std::wstring(s, SysStringLen(s)) : std::wstring(); }

// Hands the caller a new BSTR that the caller must free. An empty value becomes an allocated empty
// string, not null.
HRESULT Out(const std::wstring& value, BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocString(value.c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
}

// The text form of a rule separates its fields with tabs (see put_LocalPorts), so a tab inside a
// value would shift the fields after it.
bool NoTabOrBreak(const std::wstring& s) { return s.find_first_of(L"\t\r\n") == std::wstring::npos; }

// Reference counting shared by the COM objects here. An object is born with one reference, which
// belongs to whoever called new, and it deletes itself when the last one is released.
template <class Interface>
class ComObject : public Interface {
public:
    ULONG AddRef() override { return ++refs_; }
    // The new count is kept in a local because no member may be touched after delete this. The
    // atomic decrement lets exactly one thread see zero.
    ULONG Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

protected:
    // Virtual so that the delete in Release also destroys the derived object's strings and lists;
    // protected so that outside code cannot delete through this base instead of calling Release.
    virtual ~ComObject() = default;
    // QueryInterface for classes whose interface derives from IDispatch. One pointer serves all
    // three identifiers, and a successful query adds a reference that the caller must release.
    HRESULT Query(REFIID iid, const IID& own, void** object) {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == own) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

private:
    std::atomic<ULONG> refs_{1};
};

// The policy objects are automation objects without type information.
template <class Interface>
class Dispatch : public ComObject<Interface> {
public:
    // A count of zero tells automation clients that there is no type information. Lookup by name
    // and Invoke fail to match, so clients have to call through the interface's own methods.
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }
};

// Compares without regard to case, one character at a time. The length check comes first so that
// the index is valid in both strings.
bool SameText(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (towlower(a[i]) != towlower(b[i])) return false;
    return true;
}

// A value that stands for "any" or for nothing; the store keeps no other.
bool AnyOrEmpty(BSTR v) {
    const std::wstring text = Text(v);
    return text.empty() || text == L"*";
}

// Holds one store rule by value and translates between its fields and the COM property types.
// Setters check a value before assigning it, so a refused one leaves the rule as it was. Nothing
// reaches the store until the object is passed to Rules::Add.
class Rule final : public Dispatch<INetFwRule> {
public:
    Rule() {
        // A new rule object: inbound, allow, any protocol, all profiles, off.
        rule.enabled = false;
    }
    explicit Rule(const wfp::FirewallRule& r) : rule(r) {}
    // Public because Rules::Add copies it straight out of the object.
    wfp::FirewallRule rule;

    HRESULT QueryInterface(REFIID iid, void** object) override { return Query(iid, IID_INetFwRule, object); }

    HRESULT get_Name(BSTR* out) override { return Out(rule.name, out); }
    HRESULT put_Name(BSTR v) override { return SetText(v, rule.name, false); }
    HRESULT get_Description(BSTR* out) override { return Out(rule.description, out); }
    HRESULT put_Description(BSTR v) override { return SetText(v, rule.description, true); }
    HRESULT get_ApplicationName(BSTR* out) override {
        // A rule without a program condition answers a null string with S_OK, unlike the
        // properties that go through Out.
        if (!out) return E_POINTER;
        *out = rule.program.empty() ? nullptr : SysAllocString(rule.program.c_str());
        return S_OK;
    }
    HRESULT put_ApplicationName(BSTR v) override { return SetText(v, rule.program, true); }
    // The store keeps no service, remote port, local address, ICMP,
    // interface or edge traversal condition: a rule object takes only the
    // value that leaves the condition out.
    HRESULT get_ServiceName(BSTR* out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        return S_OK;
    }
    HRESULT put_ServiceName(BSTR v) override { return Text(v).empty() ? S_OK : E_INVALIDARG; }
    HRESULT get_Protocol(LONG* out) override {
        // The store writes "any protocol" as 0, while the interface has a constant of its own for
        // it; put_Protocol makes the reverse translation.
        if (!out) return E_POINTER;
        *out = rule.protocol == 0 ? static_cast<LONG>(NET_FW_IP_PROTOCOL_ANY) : static_cast<LONG>(rule.protocol);
        return S_OK;
    }
    HRESULT put_Protocol(LONG v) override {
        // Tested before the range check because the constant is 256, which the check below would
        // refuse.
        if (v == NET_FW_IP_PROTOCOL_ANY) {
            rule.protocol = 0;
            return S_OK;
        }
        if (v < 0 || v > 255) return E_INVALIDARG;
        // Ports only go with TCP and UDP.
        if (v != 6 && v != 17 && !rule.localPorts.empty()) return E_INVALIDARG;
        // The range check above has limited the value to 0 to 255, so the cast to one byte loses
        // nothing.
        rule.protocol = static_cast<uint8_t>(v);
        return S_OK;
    }
    // Joins the ranges with commas and writes a range of one port as a single number: (80, 80) and
    // (8000, 8010) give "80,8000-8010". No ranges at all give "*".
    HRESULT get_LocalPorts(BSTR* out) override {
        if (!out) return E_POINTER;
        std::wstring ports;
        for (const auto& [low, high] : rule.localPorts) {
            if (!ports.empty()) ports += L",";
            ports += std::to_wstring(low);
            if (high != low) ports += L"-" + std::to_wstring(high);
        }
        return Out(ports.empty() ? L"*" : ports, out);
    }
    HRESULT put_LocalPorts(BSTR v) override {
        std::wstring text = Text(v);
        if (text.empty() || text == L"*") {
            rule.localPorts.clear();
            return S_OK;
        }
        // The order of calls matters to a client: the protocol must already be TCP (6) or UDP (17)
        // before specific ports are accepted. A new rule starts with any protocol, so setting
        // ports first fails.
        if (rule.protocol != 6 && rule.protocol != 17) return E_INVALIDARG;
        // Spaces are dropped, so "80, 443" is parsed as "80,443".
        std::wstring compact;
        for (wchar_t c : text)
            if (c != L' ') compact += c;
        // The store's own parser checks the port syntax. It gets a complete rule line with
        // placeholder values around the ports, which are the sixth of seven tab-separated fields.
        // Only the parsed ports are used, so "tcp" stands in the line for UDP rules too.
        wfp::FirewallRule parsed;
        // The tab check has to run before the line is built, since a tab in the ports would add
        // fields to it. The word "any" is refused because this property spells that case "*" or
        // empty, handled above.
        if (!NoTabOrBreak(compact) || compact == L"any" ||
            !wfp::ParseFirewallRule("x\tin\tallow\tyes\ttcp\t" + Narrow(compact) + "\tany", parsed))
            return E_INVALIDARG;
        rule.localPorts = parsed.localPorts;
        return S_OK;
    }
    HRESULT get_RemotePorts(BSTR* out) override { return Out(L"*", out); }
    HRESULT put_RemotePorts(BSTR v) override { return AnyOrEmpty(v) ? S_OK : E_INVALIDARG; }
    HRESULT get_LocalAddresses(BSTR* out) override { return Out(L"*", out); }
    HRESULT put_LocalAddresses(BSTR v) override { return AnyOrEmpty(v) ? S_OK : E_INVALIDARG; }
    HRESULT get_RemoteAddresses(BSTR* out) override { return Out(rule.localSubnet ? L"LocalSubnet" : L"*", out); }
    HRESULT put_RemoteAddresses(BSTR v) override {
        std::wstring text = Text(v);
        if (text.empty() || text == L"*") {
            rule.localSubnet = false;
            return S_OK;
        }
        // Any letter case is accepted, but only a flag is stored, so the getter always answers
        // with the spelling "LocalSubnet".
        if (SameText(text, L"LocalSubnet")) {
            rule.localSubnet = true;
            return S_OK;
        }
        return E_INVALIDARG;  // the simulated firewall knows no other address keywords or lists
    }
    HRESULT get_IcmpTypesAndCodes(BSTR* out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        return S_OK;
    }
    HRESULT put_IcmpTypesAndCodes(BSTR v) override { return Text(v).empty() ? S_OK : E_INVALIDARG; }
    HRESULT get_Direction(NET_FW_RULE_DIRECTION* out) override {
        if (!out) return E_POINTER;
        *out = rule.inbound ? NET_FW_RULE_DIR_IN : NET_FW_RULE_DIR_OUT;
        return S_OK;
    }
    HRESULT put_Direction(NET_FW_RULE_DIRECTION v) override {
        // A COM client can pass any integer as the enumeration, so other values are refused rather
        // than read as outbound.
        if (v != NET_FW_RULE_DIR_IN && v != NET_FW_RULE_DIR_OUT) return E_INVALIDARG;
        rule.inbound = v == NET_FW_RULE_DIR_IN;
        return S_OK;
    }
    HRESULT get_Interfaces(VARIANT* out) override {
        if (!out) return E_POINTER;
        VariantInit(out);
        return S_OK;
    }
    HRESULT put_Interfaces(VARIANT v) override { return v.vt == VT_EMPTY ? S_OK : E_INVALIDARG; }
    HRESULT get_InterfaceTypes(BSTR* out) override { return Out(L"All", out); }
    // Unlike the other fixed conditions, an empty string is refused here: only "All", in any
    // letter case, is accepted.
    HRESULT put_InterfaceTypes(BSTR v) override { return SameText(Text(v), L"All") ? S_OK : E_INVALIDARG; }
    HRESULT get_Enabled(VARIANT_BOOL* out) override {
        if (!out) return E_POINTER;
        *out = rule.enabled ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT put_Enabled(VARIANT_BOOL v) override {
        // Any nonzero value counts as true, not just VARIANT_TRUE, which is -1.
        rule.enabled = v != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_Grouping(BSTR* out) override { return Out(rule.grouping, out); }
    HRESULT put_Grouping(BSTR v) override { return SetText(v, rule.grouping, true); }
    HRESULT get_Profiles(LONG* out) override {
        if (!out) return E_POINTER;
        *out = static_cast<LONG>(rule.profiles);
        return S_OK;
    }
    HRESULT put_Profiles(LONG v) override {
        // Profiles are bits: domain 1, private 2, public 4. So 6 (private and public) passes,
        // while 8 has a bit outside the mask and fails. The "all" constant has many more bits set
        // and is therefore let through by name. Zero would leave a rule that applies nowhere.
        if (v == 0 || (v != NET_FW_PROFILE2_ALL && (v & ~0x7) != 0)) return E_INVALIDARG;
        rule.profiles = static_cast<uint32_t>(v);
        return S_OK;
    }
    HRESULT get_EdgeTraversal(VARIANT_BOOL* out) override {
        if (!out) return E_POINTER;
        *out = VARIANT_FALSE;
        return S_OK;
    }
    HRESULT put_EdgeTraversal(VARIANT_BOOL v) override { return v == VARIANT_FALSE ? S_OK : E_INVALIDARG; }
    HRESULT get_Action(NET_FW_ACTION* out) override {
        if (!out) return E_POINTER;
        *out = rule.allow ? NET_FW_ACTION_ALLOW : NET_FW_ACTION_BLOCK;
        return S_OK;
    }
    HRESULT put_Action(NET_FW_ACTION v) override {
        if (v != NET_FW_ACTION_ALLOW && v != NET_FW_ACTION_BLOCK) return E_INVALIDARG;
        rule.allow = v == NET_FW_ACTION_ALLOW;
        return S_OK;
    }

private:
    // A null or empty string clears an optional field but is refused for the name, by which Item
    // and Remove find a rule.
    static HRESULT SetText(BSTR v, std::wstring& field, bool mayBeEmpty) {
        std::wstring text = Text(v);
        if ((!mayBeEmpty && text.empty()) || !NoTabOrBreak(text)) return E_INVALIDARG;
        field = text;
        return S_OK;
    }
};

// Walks a snapshot of the rules taken when the enumerator was made; later changes to the store do
// not show up in it.
class Enumerator final : public ComObject<IEnumVARIANT> {
public:
    explicit Enumerator(std::vector<wfp::FirewallRule> rules) : rules_(std::move(rules)) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        // IEnumVARIANT derives directly from IUnknown, so IDispatch must not be answered here;
        // that is why the shared Query is not used.
        if (iid == IID_IUnknown || iid == IID_IEnumVARIANT) {
            *object = static_cast<IEnumVARIANT*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // S_FALSE means that fewer items than requested were left. With three rules, Next(2) gives two
    // and S_OK, and a second Next(2) gives one and S_FALSE.
    HRESULT Next(ULONG count, VARIANT* out, ULONG* fetched) override {
        if (!out) return E_POINTER;
        ULONG n = 0;
        while (n < count && next_ < rules_.size()) {
            VariantInit(&out[n]);
            out[n].vt = VT_DISPATCH;
            // The first reference of the new Rule passes to the caller with the VARIANT, and
            // clearing the VARIANT releases it.
            out[n].pdispVal = new Rule(rules_[next_++]);
            ++n;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        // The position never exceeds the size, so this cannot wrap. Comparing with what is left
        // stops at the end: with five rules and position 3, Skip(4) moves to 5 and answers
        // S_FALSE.
        size_t left = rules_.size() - next_;
        next_ += count < left ? count : left;
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumVARIANT** out) override {
        if (!out) return E_POINTER;
        // The clone gets its own list and the current position, and from then on the two advance
        // independently.
        auto* e = new Enumerator(rules_);
        e->next_ = next_;
        *out = e;
        return S_OK;
    }

private:
    std::vector<wfp::FirewallRule> rules_;
    size_t next_ = 0;
};

// Keeps no rules itself: each call reads the store again, so two calls in a row can see different
// lists if the store changes between them.
class Rules final : public Dispatch<INetFwRules> {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override { return Query(iid, IID_INetFwRules, object); }
    HRESULT get_Count(LONG* out) override {
        if (!out) return E_POINTER;
        std::vector<wfp::FirewallRule> rules;
        if (!Read(rules)) return E_FAIL;
        *out = static_cast<LONG>(rules.size());
        return S_OK;
    }
    // Appends a copy of the rule, so later changes to the caller's object do not reach the store.
    // An existing rule of the same name is not replaced; Item and Remove then find the earlier
    // one.
    HRESULT Add(INetFwRule* rule) override {
        if (!rule) return E_POINTER;
        // Only rule objects of this implementation can be added.
        INetFwRule* own = nullptr;
        if (FAILED(rule->QueryInterface(IID_INetFwRule, reinterpret_cast<void**>(&own)))) return E_INVALIDARG;
        // Another implementation of the interface can pass the query above, but its fields cannot
        // be copied; the cast gives null for it and the call ends in E_INVALIDARG.
        auto* r = dynamic_cast<Rule*>(own);
        wfp::FirewallRule copy = r ? r->rule : wfp::FirewallRule();
        // The copy is taken before this release, and afterwards the pointer is only tested for
        // null, never followed.
        own->Release();
        if (!r || copy.name.empty()) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(StoreLock());
        std::vector<wfp::FirewallRule> rules;
        // A failed read has to end the call here, because the write below replaces the whole list.
        if (!Read(rules)) return E_FAIL;
        rules.push_back(copy);
        return wfp::WriteFirewallRules(rules) ? S_OK : E_FAIL;
    }
    // Removes the first rule of this name, as the firewall does; no such rule is no error.
    HRESULT Remove(BSTR name) override {
        const std::wstring wanted = Text(name);
        std::lock_guard<std::mutex> lock(StoreLock());
        std::vector<wfp::FirewallRule> rules;
        if (!Read(rules)) return E_FAIL;
        for (auto it = rules.begin(); it != rules.end(); ++it)
            if (it->name == wanted) {
                // Erasing invalidates the iterator, so the method writes and returns without
                // continuing the loop.
                rules.erase(it);
                return wfp::WriteFirewallRules(rules) ? S_OK : E_FAIL;
            }
        return S_OK;
    }
    // Matches the exact name, letter case included, and hands out a new Rule that the caller must
    // release.
    HRESULT Item(BSTR name, INetFwRule** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        std::vector<wfp::FirewallRule> rules;
        if (!Read(rules)) return E_FAIL;
        for (const auto& r : rules)
            if (r.name == Text(name)) {
                *out = new Rule(r);
                return S_OK;
            }
        return kNotFound;
    }
    HRESULT get__NewEnum(IUnknown** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        std::vector<wfp::FirewallRule> rules;
        if (!Read(rules)) return E_FAIL;
        *out = new Enumerator(std::move(rules));
        return S_OK;
    }

private:
    // Collection methods report both an unavailable firewall and a failed read as E_FAIL; Policy
    // tests availability itself to answer the more specific code.
    static bool Read(std::vector<wfp::FirewallRule>& rules) {
        if (!wfp::FirewallPolicyAvailable()) return false;
        return wfp::ReadFirewallRules(rules);
    }
};

// The simulated machine's networks are all private ones; its firewall has
// one switch for every profile and the settings of a fresh installation,
// which only the rules of the store change.
class Policy final : public Dispatch<INetFwPolicy2> {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override { return Query(iid, IID_INetFwPolicy2, object); }
    HRESULT get_CurrentProfileTypes(LONG* out) override {
        if (!out) return E_POINTER;
        if (!wfp::FirewallPolicyAvailable()) return kPolicyUnavailable;
        *out = NET_FW_PROFILE2_PRIVATE;
        return S_OK;
    }
    HRESULT get_FirewallEnabled(NET_FW_PROFILE_TYPE2 profile, VARIANT_BOOL* out) override {
        // One switch answers for all profiles. It is read before Flag checks the arguments, but is
        // only handed out if they pass.
        return Flag(profile, out, wfp::FirewallOn());
    }
    HRESULT put_FirewallEnabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT get_ExcludedInterfaces(NET_FW_PROFILE_TYPE2 profile, VARIANT* out) override {
        if (!out) return E_POINTER;
        if (!OneProfile(profile)) return E_INVALIDARG;
        if (!wfp::FirewallPolicyAvailable()) return kPolicyUnavailable;
        VariantInit(out);
        return S_OK;
    }
    HRESULT put_ExcludedInterfaces(NET_FW_PROFILE_TYPE2, VARIANT) override { return E_NOTIMPL; }
    HRESULT get_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2 profile, VARIANT_BOOL* out) override {
        return Flag(profile, out, false);
    }
    HRESULT put_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT get_NotificationsDisabled(NET_FW_PROFILE_TYPE2 profile, VARIANT_BOOL* out) override {
        return Flag(profile, out, false);
    }
    HRESULT put_NotificationsDisabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT get_UnicastResponsesToMulticastBroadcastDisabled(NET_FW_PROFILE_TYPE2 profile,
                                                             VARIANT_BOOL* out) override {
        return Flag(profile, out, false);
    }
    HRESULT put_UnicastResponsesToMulticastBroadcastDisabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
        return E_NOTIMPL;
    }
    // Each call makes a new collection that holds no link to this object, so it can outlive the
    // policy.
    HRESULT get_Rules(INetFwRules** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!wfp::FirewallPolicyAvailable()) return kPolicyUnavailable;
        *out = new Rules();
        return S_OK;
    }
    HRESULT get_ServiceRestriction(INetFwServiceRestriction** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    // Turns on or off every rule of the group that applies to one of the profiles.
    HRESULT EnableRuleGroup(LONG profiles, BSTR group, VARIANT_BOOL enable) override {
        if (profiles == 0 || Text(group).empty()) return E_INVALIDARG;
        if (!wfp::FirewallPolicyAvailable()) return kPolicyUnavailable;
        std::lock_guard<std::mutex> lock(StoreLock());
        std::vector<wfp::FirewallRule> rules;
        if (!wfp::ReadFirewallRules(rules)) return E_FAIL;
        // Profiles match when they share a bit: a rule with 6 matches a request for 2 but not for
        // 1. A matching rule is switched as a whole, also for its profiles that were not named. If
        // none matches, the list is written back unchanged and the answer depends only on that
        // write.
        for (auto& r : rules)
            if (r.grouping == Text(group) && (r.profiles & static_cast<uint32_t>(profiles)) != 0)
                r.enabled = enable != VARIANT_FALSE;
        return wfp::WriteFirewallRules(rules) ? S_OK : E_FAIL;
    }
    // Whether the group has rules for those profiles and all of them are on.
    HRESULT IsRuleGroupEnabled(LONG profiles, BSTR group, VARIANT_BOOL* out) override {
        if (!out) return E_POINTER;
        if (profiles == 0 || Text(group).empty()) return E_INVALIDARG;
        if (!wfp::FirewallPolicyAvailable()) return kPolicyUnavailable;
        std::vector<wfp::FirewallRule> rules;
        if (!wfp::ReadFirewallRules(rules)) return E_FAIL;
        // With no matching rule "all" would stay true, so "any" is needed to report such a group
        // as not enabled.
        bool any = false, all = true;
        for (const auto& r : rules)
            if (r.grouping == Text(group) && (r.profiles & static_cast<uint32_t>(profiles)) != 0) {
                any = true;
                all = all && r.enabled;
            }
        *out = any && all ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT RestoreLocalFirewallDefaults() override { return E_NOTIMPL; }
    HRESULT get_DefaultInboundAction(NET_FW_PROFILE_TYPE2 profile, NET_FW_ACTION* out) override {
        return Action(profile, out, NET_FW_ACTION_BLOCK);
    }
    HRESULT put_DefaultInboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION) override { return E_NOTIMPL; }
    HRESULT get_DefaultOutboundAction(NET_FW_PROFILE_TYPE2 profile, NET_FW_ACTION* out) override {
        return Action(profile, out, NET_FW_ACTION_ALLOW);
    }
    HRESULT put_DefaultOutboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION) override { return E_NOTIMPL; }
    HRESULT get_IsRuleGroupCurrentlyEnabled(BSTR group, VARIANT_BOOL* out) override {
        // Private is the profile that get_CurrentProfileTypes reports as current.
        return IsRuleGroupEnabled(NET_FW_PROFILE2_PRIVATE, group, out);
    }
    HRESULT get_LocalPolicyModifyState(NET_FW_MODIFY_STATE* out) override {
        if (!out) return E_POINTER;
        if (!wfp::FirewallPolicyAvailable()) return kPolicyUnavailable;
        *out = NET_FW_MODIFY_STATE_OK;
        return S_OK;
    }

private:
    // These properties are asked for one profile at a time, so combined bits such as 3 and the
    // "all" constant are refused.
    static bool OneProfile(NET_FW_PROFILE_TYPE2 p) {
        return p == NET_FW_PROFILE2_DOMAIN || p == NET_FW_PROFILE2_PRIVATE || p == NET_FW_PROFILE2_PUBLIC;
    }
    // Common path of the yes/no properties: pointer, then profile, then availability. The output
    // is written only when all three checks pass.
    static HRESULT Flag(NET_FW_PROFILE_TYPE2 profile, VARIANT_BOOL* out, bool value) {
        if (!out) return E_POINTER;
        if (!OneProfile(profile)) return E_INVALIDARG;
        if (!wfp::FirewallPolicyAvailable()) return kPolicyUnavailable;
        *out = value ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    static HRESULT Action(NET_FW_PROFILE_TYPE2 profile, NET_FW_ACTION* out, NET_FW_ACTION value) {
        if (!out) return E_POINTER;
        if (!OneProfile(profile)) return E_INVALIDARG;
        if (!wfp::FirewallPolicyAvailable()) return kPolicyUnavailable;
        *out = value;
        return S_OK;
    }
};

}  // namespace

// The return value says whether the class belongs to this module, not whether creation worked: on
// true the outcome is in result, on false result is left untouched so that the caller can try
// elsewhere.
bool CreateNetFwObject(REFCLSID clsid, REFIID iid, void** object, HRESULT& result) {
    IUnknown* created = nullptr;
    if (clsid == CLSID_NetFwPolicy2) {
        // Only the policy object needs a running firewall; a rule object can be created and filled
        // in without one.
        if (!wfp::FirewallPolicyAvailable()) {
            result = kPolicyUnavailable;
            return true;
        }
        created = new Policy();
    } else if (clsid == CLSID_NetFwRule) {
        created = new Rule();
    } else {
        return false;
    }
    // The query adds the caller's reference and the release drops the one from new. If the query
    // fails, that release destroys the object, so nothing leaks.
    result = created->QueryInterface(iid, object);
    created->Release();
    return true;
}

}  // namespace winsim
