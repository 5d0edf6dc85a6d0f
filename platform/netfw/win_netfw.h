// The Windows Defender Firewall's policy objects: the policy, its rule
// collection and rule objects (netfw.h).
#pragma once

#include "platform/com/win_com.h"

enum NET_FW_RULE_DIRECTION { NET_FW_RULE_DIR_IN = 1, NET_FW_RULE_DIR_OUT = 2, NET_FW_RULE_DIR_MAX = 3 };
enum NET_FW_ACTION { NET_FW_ACTION_BLOCK = 0, NET_FW_ACTION_ALLOW = 1, NET_FW_ACTION_MAX = 2 };
enum NET_FW_IP_PROTOCOL { NET_FW_IP_PROTOCOL_TCP = 6, NET_FW_IP_PROTOCOL_UDP = 17, NET_FW_IP_PROTOCOL_ANY = 256 };
enum NET_FW_PROFILE_TYPE2 {
    NET_FW_PROFILE2_DOMAIN = 0x1,
    NET_FW_PROFILE2_PRIVATE = 0x2,
    NET_FW_PROFILE2_PUBLIC = 0x4,
    NET_FW_PROFILE2_ALL = 0x7FFFFFFF
};
enum NET_FW_MODIFY_STATE {
    NET_FW_MODIFY_STATE_OK = 0,
    NET_FW_MODIFY_STATE_GP_OVERRIDE = 1,
    NET_FW_MODIFY_STATE_INBOUND_BLOCKED = 2
};

// {E2B3C97F-6AE1-41AC-817A-F6F92166D7DD}
inline constexpr CLSID CLSID_NetFwPolicy2 = {0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
// {98325047-C671-4174-8D81-DEFCD3F03186}
inline constexpr IID IID_INetFwPolicy2 = {0x98325047, 0xC671, 0x4174, {0x8D, 0x81, 0xDE, 0xFC, 0xD3, 0xF0, 0x31, 0x86}};
// {2C5BC43E-3369-4C33-AB0C-BE9469677AF4}
inline constexpr CLSID CLSID_NetFwRule = {0x2C5BC43E, 0x3369, 0x4C33, {0xAB, 0x0C, 0xBE, 0x94, 0x69, 0x67, 0x7A, 0xF4}};
// {AF230D27-BABA-4E42-ACED-F524F22CFCE2}
inline constexpr IID IID_INetFwRule = {0xAF230D27, 0xBABA, 0x4E42, {0xAC, 0xED, 0xF5, 0x24, 0xF2, 0x2C, 0xFC, 0xE2}};
// {9C4C6277-5027-441E-AFAE-CA1F542DA009}
inline constexpr IID IID_INetFwRules = {0x9C4C6277, 0x5027, 0x441E, {0xAF, 0xAE, 0xCA, 0x1F, 0x54, 0x2D, 0xA0, 0x09}};

class INetFwServiceRestriction;

// The members in the documented order of each interface.
struct INetFwRule : IDispatch {
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT put_Name(BSTR name) = 0;
    virtual HRESULT get_Description(BSTR* desc) = 0;
    virtual HRESULT put_Description(BSTR desc) = 0;
    virtual HRESULT get_ApplicationName(BSTR* imageFileName) = 0;
    virtual HRESULT put_ApplicationName(BSTR imageFileName) = 0;
    virtual HRESULT get_ServiceName(BSTR* serviceName) = 0;
    virtual HRESULT put_ServiceName(BSTR serviceName) = 0;
    virtual HRESULT get_Protocol(LONG* protocol) = 0;
    virtual HRESULT put_Protocol(LONG protocol) = 0;
    virtual HRESULT get_LocalPorts(BSTR* portNumbers) = 0;
    virtual HRESULT put_LocalPorts(BSTR portNumbers) = 0;
    virtual HRESULT get_RemotePorts(BSTR* portNumbers) = 0;
    virtual HRESULT put_RemotePorts(BSTR portNumbers) = 0;
    virtual HRESULT get_LocalAddresses(BSTR* localAddrs) = 0;
    virtual HRESULT put_LocalAddresses(BSTR localAddrs) = 0;
    virtual HRESULT get_RemoteAddresses(BSTR* remoteAddrs) = 0;
    virtual HRESULT put_RemoteAddresses(BSTR remoteAddrs) = 0;
    virtual HRESULT get_IcmpTypesAndCodes(BSTR* icmpTypesAndCodes) = 0;
    virtual HRESULT put_IcmpTypesAndCodes(BSTR icmpTypesAndCodes) = 0;
    virtual HRESULT get_Direction(NET_FW_RULE_DIRECTION* dir) = 0;
    virtual HRESULT put_Direction(NET_FW_RULE_DIRECTION dir) = 0;
    virtual HRESULT get_Interfaces(VARIANT* interfaces) = 0;
    virtual HRESULT put_Interfaces(VARIANT interfaces) = 0;
    virtual HRESULT get_InterfaceTypes(BSTR* interfaceTypes) = 0;
    virtual HRESULT put_InterfaceTypes(BSTR interfaceTypes) = 0;
    virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
    virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
    virtual HRESULT get_Grouping(BSTR* context) = 0;
    virtual HRESULT put_Grouping(BSTR context) = 0;
    virtual HRESULT get_Profiles(LONG* profileTypesBitmask) = 0;
    virtual HRESULT put_Profiles(LONG profileTypesBitmask) = 0;
    virtual HRESULT get_EdgeTraversal(VARIANT_BOOL* enabled) = 0;
    virtual HRESULT put_EdgeTraversal(VARIANT_BOOL enabled) = 0;
    virtual HRESULT get_Action(NET_FW_ACTION* action) = 0;
    virtual HRESULT put_Action(NET_FW_ACTION action) = 0;

protected:
    ~INetFwRule() = default;
};

struct INetFwRules : IDispatch {
    virtual HRESULT get_Count(LONG* count) = 0;
    virtual HRESULT Add(INetFwRule* rule) = 0;
    virtual HRESULT Remove(BSTR name) = 0;
    virtual HRESULT Item(BSTR name, INetFwRule** rule) = 0;
    virtual HRESULT get__NewEnum(IUnknown** newEnum) = 0;

protected:
    ~INetFwRules() = default;
};

struct INetFwPolicy2 : IDispatch {
    virtual HRESULT get_CurrentProfileTypes(LONG* profileTypesBitmask) = 0;
    virtual HRESULT get_FirewallEnabled(NET_FW_PROFILE_TYPE2 profileType, VARIANT_BOOL* enabled) = 0;
    virtual HRESULT put_FirewallEnabled(NET_FW_PROFILE_TYPE2 profileType, VARIANT_BOOL enabled) = 0;
    virtual HRESULT get_ExcludedInterfaces(NET_FW_PROFILE_TYPE2 profileType, VARIANT* interfaces) = 0;
    virtual HRESULT put_ExcludedInterfaces(NET_FW_PROFILE_TYPE2 profileType, VARIANT interfaces) = 0;
    virtual HRESULT get_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2 profileType, VARIANT_BOOL* block) = 0;
    virtual HRESULT put_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2 profileType, VARIANT_BOOL block) = 0;
    virtual HRESULT get_NotificationsDisabled(NET_FW_PROFILE_TYPE2 profileType, VARIANT_BOOL* disabled) = 0;
    virtual HRESULT put_NotificationsDisabled(NET_FW_PROFILE_TYPE2 profileType, VARIANT_BOOL disabled) = 0;
    virtual HRESULT get_UnicastResponsesToMulticastBroadcastDisabled(NET_FW_PROFILE_TYPE2 profileType,
                                                                     VARIANT_BOOL* disabled) = 0;
    virtual HRESULT put_UnicastResponsesToMulticastBroadcastDisabled(NET_FW_PROFILE_TYPE2 profileType,
                                                                     VARIANT_BOOL disabled) = 0;
    virtual HRESULT get_Rules(INetFwRules** rules) = 0;
    virtual HRESULT get_ServiceRestriction(INetFwServiceRestriction** serviceRestriction) = 0;
    virtual HRESULT EnableRuleGroup(LONG profileTypesBitmask, BSTR group, VARIANT_BOOL enable) = 0;
    virtual HRESULT IsRuleGroupEnabled(LONG profileTypesBitmask, BSTR group, VARIANT_BOOL* enabled) = 0;
    virtual HRESULT RestoreLocalFirewallDefaults() = 0;
    virtual HRESULT get_DefaultInboundAction(NET_FW_PROFILE_TYPE2 profileType, NET_FW_ACTION* action) = 0;
    virtual HRESULT put_DefaultInboundAction(NET_FW_PROFILE_TYPE2 profileType, NET_FW_ACTION action) = 0;
    virtual HRESULT get_DefaultOutboundAction(NET_FW_PROFILE_TYPE2 profileType, NET_FW_ACTION* action) = 0;
    virtual HRESULT put_DefaultOutboundAction(NET_FW_PROFILE_TYPE2 profileType, NET_FW_ACTION action) = 0;
    virtual HRESULT get_IsRuleGroupCurrentlyEnabled(BSTR group, VARIANT_BOOL* enabled) = 0;
    virtual HRESULT get_LocalPolicyModifyState(NET_FW_MODIFY_STATE* modifyState) = 0;

protected:
    ~INetFwPolicy2() = default;
};
