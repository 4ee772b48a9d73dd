// System settings: the driver's global tunables carried as SystemSetting
// elements, kept as 32-bit words in the settings area of the header.
#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qox/qoc_compile.h"

extern "C" {
// Set by parse_system_setting from an advFwEnabled element: 1 only for a case-insensitive "true",
// 0 for any other value. The same element also goes on to set slot 152 through the table.
int isAdvFWEnabled = 0;
}

// Rows are slot, name, parser and default, ended by a row with a null name. Names are matched
// case-insensitively and the first match wins. Defaults are written in table order, so rows
// sharing a slot (logNodeMax and nodeMax both use 41) leave the later default in place. SP_NUM64
// and SP_THROTTLE rows also write slot+1. Negative defaults are stored cast to 32 bits, so -1
// becomes 0xFFFFFFFF.
const qoc_setting_row systemsettings[] = {
    {1, "TIMEOUTCLOSED", SP_MSEC, 1000},
    {2, "TIMEOUTSYNSENT", SP_MSEC, 20000},
    {3, "TIMEOUTSYNRCVD", SP_MSEC, 60000},
    {4, "TIMEOUTFINWAIT", SP_MSEC, 120000},
    {5, "TIMEOUTCLOSEWAIT", SP_MSEC, 120000},
    {6, "TIMEOUTCLOSING", SP_MSEC, 1000},
    {8, "TIMEOUTLASTACK", SP_MSEC, 30000},
    {13, "TIMEOUTBOOTSTART", SP_MSEC, 20000},
    {14, "TIMEOUTCOLDSTART", SP_MSEC, 20000},
    {9, "TIMEOUTUDP", SP_MSEC, 10000},
    {10, "TIMEOUTICMP", SP_MSEC, 60000},
    {7, "TIMEOUTESTAB", SP_MSEC, 10800000},
    {12, "TIMEOUTERROR", SP_MSEC, 10000},
    {11, "TIMEOUTDISCONNECT", SP_MSEC, 10000},
    {17, "TIMEOUTCONNCLEANUP", SP_MSEC, 10000},
    {qoc_slot::BLOCKIPV6, "BLOCKIPV6", SP_BOOL, 0},
    {21, "PASSNULLIP", SP_BOOL, 1},
    {22, "BLOCKSAMESRCDSTIP", SP_BOOL, 1},
    {0, "TIMEOUTFRAGMENT", SP_MSEC, 60000},
    {19, "IPFRAGSENDTIMEEXCEEDED", SP_BOOL, 1},
    {18, "MAXIPFRAG", SP_NUM, 1000},
    {15, "vulnerabilityShieldPassiveMode", SP_BOOL, 0},
    {qoc_slot::networkDriverGlobalDetectOnlyMode, "networkDriverGlobalDetectOnlyMode", SP_BOOL, 0},
    {25, "pcapMode", SP_NUM, 1},
    {26, "IDSCtrl", SP_NUM, 0},
    {27, "TIMEOUTENDPOINTHISTORY", SP_MSEC, 3600000},
    {28, "logsPerSec", SP_NUM, 100},
    {31, "maxConnectionsTcp", SP_THROTTLE, 500000},
    {33, "maxConnectionsUdp", SP_THROTTLE, 500000},
    {35, "maxConnectionsIcmp", SP_THROTTLE, 10000},
    {37, "maxConnectionsPeriodicCleanup", SP_NUM, 1000},
    {qoc_slot::maxConnectionsPacketizedCleanup, "maxConnectionsPacketizedCleanup", SP_NUM, 10},
    {39, "tcpNsQueueMax", SP_NUM, 100},
    {40, "tcpMssLimit", SP_NUM, 0},
    {41, "logNodeMax", SP_NUM, 10000},
    {41, "nodeMax", SP_NUM, 10000},
    {43, "tcpSilentRst", SP_BOOL, 0},
    {qoc_slot::debugMode, "debugMode", SP_BOOL, 0},
    {qoc_slot::profileMode, "profileMode", SP_BOOL, 0},
    {45, "debugPacketMax", SP_NUM, 8},
    {46, "traceSeverity", SP_NUM, 1},
    {47, "pduStateful", SP_BOOL, 0},
    {48, "pduStatefulFirst", SP_BOOL, 0},
    {50, "pduSnapLength", SP_NUM, 1500},
    {51, "standby", SP_BOOL, 0},
    {52, "lightweightNormalization", SP_BOOL, 0},
    {53, "standbyPulseInterval", SP_NUM, 10000},
    {54, "standbyPulseTimeout", SP_NUM, 8},
    {55, "standbyStablePulse", SP_NUM, 2},
    {56, "standbySecret1", SP_NUM64, 0},
    {58, "standbySecret2", SP_NUM64, 0},
    {60, "standbyDestIp", SP_IP, 0},
    {61, "standbyAdapter", SP_NUM, 0},
    {63, "timeoutAckStorm", SP_MSEC, 1000},
    {65, "connectionEventsUdp", SP_BOOL, 0},
    {64, "connectionEventsTcp", SP_BOOL, 0},
    {66, "connectionEventsIcmp", SP_BOOL, 0},
    {67, "bypassWaasConnections", SP_BOOL, 0},
    {72, "fragMinOffset", SP_NUM, 60},
    {73, "fragMinSize", SP_NUM, 120},
    {68, "reassemblyOverlapFragAct", SP_BOOL, -1},
    {69, "reassemblyFragStreaming", SP_BOOL, 0},
    {qoc_slot::checkEvasiveRetransmit, "checkEvasiveRetransmit", SP_CHECK, 0},
    {qoc_slot::checkTcpChecksum, "checkTcpChecksum", SP_CHECK, 0},
    {74, "SSLSessionSize", SP_NUM, 2500},
    {75, "SSLSessionTime", SP_MSEC, 86400000},
    {qoc_slot::filterIPv4Tunnels, "filterIPv4Tunnels", SP_NUM, 1},
    {qoc_slot::filterIPv6Tunnels, "filterIPv6Tunnels", SP_NUM, 1},
    {78, "strictTeredoPortCheck", SP_BOOL, 1},
    {79, "dropTeredoAnomalies", SP_BOOL, 1},
    {80, "maxTunnelDepth", SP_NUM, 1},
    {81, "dropTunnelDepthExceeded", SP_BOOL, 1},
    {82, "TeredoConnTimeout", SP_MSEC, 60000},
    {83, "dropIPv6Type0", SP_BOOL, 1},
    {84, "dropIPZeroPayload", SP_BOOL, 0},
    {qoc_slot::dropIPv6SiteLocal, "dropIPv6SiteLocal", SP_BOOL, 0},
    {qoc_slot::dropIPv6Reserved, "dropIPv6Reserved", SP_BOOL, 1},
    {qoc_slot::dropIPv6Bogons, "dropIPv6Bogons", SP_BOOL, 1},
    {qoc_slot::drop6to4Bogons, "drop6to4Bogons", SP_BOOL, 1},
    {89, "dropIPv6MinMTU", SP_BOOL, 1},
    {qoc_slot::firewallEnabled, "firewallEnabled", SP_BOOL, 0},
    {qoc_slot::deepPackectInspectionEnabled, "deepPackectInspectionEnabled", SP_BOOL, 0},
    {92, "allowEncryptedDataCollection", SP_BOOL, 1},
    {93, "hbxBlockMode", SP_NUM, 0},
    {94, "dropUnknownSSLProtocol", SP_BOOL, 1},
    {95, "tcpPAWSWindow", SP_NUM, -999},
    {96, "checkTcpPAWSZero", SP_CHECK, -1},
    {qoc_slot::checkPAWS, "checkPAWS", SP_CHECK, 0},
    {98, "checkFragmentedPackets", SP_CHECK, 0},
    {99, "checkTCPZeroFlags", SP_CHECK, 3},
    {100, "checkTCPCongestionFlags", SP_CHECK, 0},
    {qoc_slot::checkTCPUrgentFlags, "checkTCPUrgentFlags", SP_CHECK, 0},
    {102, "checkTCPSYNFINFlags", SP_CHECK, 3},
    {103, "checkTCPSYNRSTFlags", SP_CHECK, 3},
    {104, "checkTCPRSTFINFlags", SP_CHECK, 3},
    {105, "checkTCPSYNWithData", SP_CHECK, 3},
    {qoc_slot::checkTCPSplitHandshake, "checkTCPSplitHandshake", SP_CHECK, 3},
    {qoc_slot::checkRSTnoconnection, "checkRSTnoconnection", SP_CHECK, 0},
    {qoc_slot::checkFINnoconnection, "checkFINnoconnection", SP_CHECK, 0},
    {qoc_slot::checkOUTnoconnection, "checkOUTnoconnection", SP_CHECK, 0},
    {qoc_slot::failureHandlingHardLimitsExceeded, "failureHandlingHardLimitsExceeded", SP_CHECK, 3},
    {qoc_slot::failureHandlingSoftLimitsExceeded, "failureHandlingSoftLimitsExceeded", SP_CHECK, 3},
    {qoc_slot::failureHandlingSystemErrors, "failureHandlingSystemErrors", SP_CHECK, 3},
    {qoc_slot::checkInvaidPacket, "checkInvaidPacket", SP_CHECK, 3},
    {115, "bypassUnconcernedMac", SP_BOOL, 0},
    {qoc_slot::checkFailOpenSystemFailure, "checkFailOpenSystemFailure", SP_CHECK, 3},
    {qoc_slot::checkFailOpenSanityFailure, "checkFailOpenSanityFailure", SP_CHECK, 3},
    {118, "virtualInterfaceFWEnabled", SP_BOOL, 0},
    {119, "virtualInterfaceDPIEnabled", SP_BOOL, 1},
    {120, "exclusiveInterfaces", SP_NUM, 0},
    {121, "HBXJammedRetransmitEventEnabled", SP_BOOL, 0},
    {122, "checkIpv6HeaderLength", SP_CHECK, 0},
    {123, "firewallProvideProcessInformation", SP_BOOL, 0},
    {124, "firewallProvideContainerInformation", SP_BOOL, 0},
    {125, "sslDropUnknownRecord", SP_BOOL, 0},
    {126, "sslUnknownRecordLimit", SP_NUM, 10},
    {127, "forbidPacketDataCollection", SP_BOOL, 0},
    {128, "ConnectionMetricsEnabled", SP_BOOL, 0},
    {142, "ConnectionMetricsNonStateful", SP_BOOL, 0},
    {129, "ConnectionMetricsLimit", SP_NUM, 10000},
    {130, "SslBypassNonTLS", SP_BOOL, 0},
    {131, "SslInboundUmKeyEnabled", SP_BOOL, 0},
    {132, "SslOutboundUmKeyEnabled", SP_BOOL, 0},
    {133, "SslUmKeyExtraBufferMaximum", SP_NUM, 0},
    {138, "SslUmKeyExtraBufferMaximumTls13", SP_NUM, 0},
    {155, "SslUmKeyTotalBufferMaximum", SP_NUM, 30},
    {134, "SslUmKeyTimeout", SP_NUM, 200000},
    {156, "SslUmKeyIdleTimeout", SP_NUM, 500000},
    {136, "SslUmKeyFwdScanLimit", SP_NUM, 8192},
    {137, "SslUmKeyBwdScanLimit", SP_NUM, 8192},
    {139, "SslUmKeyBwdBufferEnabled", SP_BOOL, 0},
    {140, "SslUmKeyBwdBufferEnabledTls13", SP_BOOL, 1},
    {143, "SslUmKeyOutboundRecordThrottle", SP_NUM, 10},
    {144, "SslUmKeyOutboundRecordTimeout", SP_NUM, 1800},
    {145, "SslUmKeyAppCtrlRecordTimeout", SP_NUM, 0},
    {159, "SslBypassLsaPPLPrecheck", SP_BOOL, 0},
    {160, "SslSniHbxEnabled", SP_BOOL, 1},
    {135, "AppIsolationEnabled", SP_BOOL, 0},
    {141, "ConnectionReferenceCountEnabled", SP_BOOL, 0},
    {qoc_slot::sslRawInspectionDepth, "sslRawInspectionDepth", SP_NUM, 20},
    {146, "sslUnknownRecordLimitFTP", SP_NUM, 50},
    {147, "dpiFwdScanLimit", SP_NUM, 65536},
    {148, "dpiBwdScanLimit", SP_NUM, 65536},
    {149, "dpiWideRangePortsScanLimitEnabled", SP_BOOL, 0},
    {150, "udsoEnabled", SP_BOOL, 0},
    {151, "allowUserNameInNetworkEvents", SP_BOOL, 0},
    {152, "advFwEnabled", SP_BOOL, 0},
    {153, "SslUmKeyBwdBufferMaximum", SP_NUM, 0},
    {154, "dpiEventNoMerge", SP_BOOL, 0},
    {157, "customizeForceAllowQOA", SP_BOOL, 0},
    {158, "customizeForceAllowQOM", SP_BOOL, 0},
    {161, "SslUmKeyOutboundFailureAllowed", SP_NUM, 3},
    {162, "hbxTxTimeout", SP_NUM, 250000},
    {163, "hbxRxTimeout", SP_NUM, 500000},
    {164, "httpTelemetryMode", SP_NUM, 0},
    {165, "httpTelemetricMaxUrlLength", SP_NUM, 4096},
    {166, "http2InboundEnabled", SP_BOOL, 0},
    {167, "http2OutboundEnabled", SP_BOOL, 0},
    {168, "http2ScanBeforeStreaming", SP_BOOL, 0},
    {169, "http2TransHttp1", SP_BOOL, 1},
    {170, "http2MaxConcurrentStreams", SP_NUM, 100},
    {171, "http2CustomPseudoHeaderLimit", SP_NUM, 10},
    {172, "http2MaxInflightSettings", SP_NUM, 100},
    {0, nullptr, SP_NUM, 0},
};
// The count leaves out the terminating row.
const size_t qoc_num_settings = sizeof(systemsettings) / sizeof(systemsettings[0]) - 1;

namespace {

// Slots without a name of their own, and their defaults.
struct unnamed_default {
    uint32_t slot;
    uint32_t value;
};
// Written after the table defaults, so these values win over any table default for the same slot.
// Slots 32, 34 and 36 are the second words of the three SP_THROTTLE rows (31, 33, 35), which the
// table's single default never fills.
constexpr unnamed_default unnamed_defaults[] = {
    {29, 4096}, {30, 16182}, {32, 1000000}, {34, 1000000}, {36, 20000}, {qoc_slot::pduStatefulPeriod, 60},
};

// Unsigned number with C prefixes; a malformed value counts its leading
// digits (0 when there are none).
uint64_t parse_u64(const char* v) {
    // Cleared first, so an ERANGE seen below comes from this call and not an earlier one.
    errno = 0;
    char* end = nullptr;
    // Base 0 accepts C prefixes: "0x10" gives 16, "010" gives 8 and "10" gives 10.
    unsigned long long n = std::strtoull(v, &end, 0);
    // An overflowing value saturates to all ones. Callers that keep 32 bits then store 0xFFFFFFFF.
    if (errno == ERANGE) return ~0ull;
    return n;
}

void set_slot(qox_config_header& h, uint32_t slot, uint32_t v) {
    // Slots at or past QOX_NUM_SETTING_WORDS are dropped without a message. This covers the slot+1
    // word of a two-word row at the end of the area.
    if (slot < uint32_t(qox::QOX_NUM_SETTING_WORDS)) h.settings[slot] = v;
}

void apply_row(qoc_ctx& c, const qoc_setting_row& row, const char* value) {
    qox_config_header& h = *c.hdr;
    switch (row.parser) {
    case SP_NUM:
    case SP_MSEC:
        // Only the low 32 bits are kept: "4294967296" (2^32) is stored as 0.
        set_slot(h, row.slot, uint32_t(parse_u64(value)));
        break;
    case SP_NUM64: {
        const uint64_t v = parse_u64(value);
        // The low word goes to the row's slot and the high word to the next slot. For example,
        // 0x123456789 stores 0x23456789 and 0x1.
        set_slot(h, row.slot, uint32_t(v));
        set_slot(h, row.slot + 1, uint32_t(v >> 32));
        break;
    }
    case SP_IP: {
        in_addr a{};
        // Network byte order read as a big-endian word: 10.0.0.1 is 0x0a000001.
        const uint32_t v = inet_aton(value, &a) ? ntohl(a.s_addr) : 0xFFFFFFFFu;
        set_slot(h, row.slot, v);
        break;
    }
    case SP_BOOL:
        // Only "true" and "false" are accepted, in any case. Any other text is reported and the
        // slot becomes 0, not the default.
        if (strcasecmp(value, "true") == 0) {
            set_slot(h, row.slot, 1);
        } else if (strcasecmp(value, "false") == 0) {
            set_slot(h, row.slot, 0);
        } else {
            errf(&c, "invalid syntax for bool true/false setting");
            set_slot(h, row.slot, 0);
        }
        break;
    // "false" means 0, "true" means 3, and other text is read as a number with base 0. Text that
    // is not a number, such as "yes", reads as 0 and is stored without an error.
    case SP_CHECK: {
        long v;
        if (strcasecmp(value, "false") == 0) {
            v = 0;
        } else if (strcasecmp(value, "true") == 0) {
            v = 3;
        } else {
            v = std::strtol(value, nullptr, 0);
        }
        // -1, whether the row's default or a parsed value, keeps whatever the slot holds: the
        // table default, a posture value or an earlier setting.
        if (v == -1) break;  // keep the default
        // Values other than -1 outside 0..3 are reported and leave the slot unchanged.
        if (v < 0 || v > 3) {
            errf(&c, "invalid check setting value");
            break;
        }
        set_slot(h, row.slot, uint32_t(v));
        break;
    }
    // Worked example: a value of 500000 stores 400000 (80%) in the slot and 500000 in slot+1. It
    // then offers (500000-400000)/20 = 5000 as the packetized cleanup count. A value under 10 is
    // reported as an error.
    case SP_THROTTLE: {
        const uint64_t v = parse_u64(value);
        if (v < 10) errf(&c, "invalid throttle setting");
        const uint64_t low = v * 8 / 10;
        set_slot(h, row.slot, uint32_t(low));
        set_slot(h, row.slot + 1, uint32_t(v));
        const uint64_t cleanup = (v - low) / 20;
        // The cleanup count is only ever raised here. Against the default of 10, the value 5000
        // wins. A later explicit maxConnectionsPacketizedCleanup element still overwrites it, so
        // the element order in the input decides the result.
        if (cleanup > h.settings[qoc_slot::maxConnectionsPacketizedCleanup])
            h.settings[qoc_slot::maxConnectionsPacketizedCleanup] = uint32_t(cleanup);
        break;
    }
    }
}

// Applied when the securityPosture element is read, so only settings read before it are
// overwritten. Settings that come after it override the posture in turn. Postures other than 1, 2,
// 100 and 101 change nothing. Slots are written without the set_slot bounds check.
void apply_posture(qox_config_header& h, int32_t posture) {
    using namespace qoc_slot;
    auto set = [&](std::initializer_list<uint32_t> slots, uint32_t v) {
        for (uint32_t s : slots) h.settings[s] = v;
    };
    switch (posture) {
    case 1:
        set({sslRawInspectionDepth}, 0);
        set({checkEvasiveRetransmit, checkTcpChecksum, checkPAWS, checkTCPUrgentFlags, checkRSTnoconnection,
             checkFINnoconnection, checkOUTnoconnection},
            3);
        break;
    case 2:
        set({checkTcpChecksum, checkTCPUrgentFlags, checkRSTnoconnection, checkFINnoconnection}, 0);
        set({sslRawInspectionDepth}, 1);
        break;
    case 100:
    case 101: {
        // 100 writes 2 to each slot in the set, and 101 writes 0.
        const uint32_t v = posture == 100 ? 2 : 0;
        set({checkTcpChecksum, checkInvaidPacket}, v);
        // The run of TCP checks from checkPAWS to checkTCPSplitHandshake.
        for (uint32_t s = checkPAWS; s <= checkTCPSplitHandshake; ++s) h.settings[s] = v;
        break;
    }
    default:
        break;
    }
}

}  // namespace

// Overwrites every named slot and the unnamed ones. Parsed settings only take effect if this runs
// before them.
void qoc_set_setting_defaults(qox_config_header& h) {
    h.num_settings = uint32_t(qox::QOX_NUM_SETTING_WORDS);
    for (const qoc_setting_row* r = systemsettings; r->name; ++r) {
        set_slot(h, r->slot, uint32_t(r->def));
        // A 64-bit default is split like a parsed SP_NUM64 value, with its high word in slot+1.
        if (r->parser == SP_NUM64) set_slot(h, r->slot + 1, uint32_t(uint64_t(r->def) >> 32));
    }
    for (const auto& d : unnamed_defaults) h.settings[d.slot] = d.value;
}

// atts is a list of name/value pairs ended by a null name. A repeated attribute keeps its last
// value. An unknown attribute only raises a note, but a missing name or value drops the whole
// element.
void parse_system_setting(qoc_ctx& c, const char** atts) {
    const char* name = nullptr;
    const char* value = nullptr;
    for (const char** a = atts; a && a[0]; a += 2) {
        if (strcasecmp(a[0], "name") == 0) {
            name = a[1];
        } else if (strcasecmp(a[0], "value") == 0) {
            value = a[1];
        } else {
            notef(&c, "unrecognised attribute");
        }
    }
    if (!name || !value) {
        errf(&c, "invalid system setting");
        return;
    }
    // Runs before the table lookup, because the lookup returns as soon as a row matches. Both the
    // global and slot 152 are therefore set.
    if (strcasecmp(name, "advFwEnabled") == 0) isAdvFWEnabled = strcasecmp(value, "true") == 0 ? 1 : 0;

    // Names in the table never reach the special cases below. The first matching row takes the
    // value.
    for (const qoc_setting_row* r = systemsettings; r->name; ++r) {
        if (strcasecmp(r->name, name) == 0) {
            apply_row(c, *r, value);
            return;
        }
    }

    qox_config_header& h = *c.hdr;
    // Base-0 strtol narrowed to 32 bits. Text that is not a number gives 0.
    const auto num = [&] { return int32_t(std::strtol(value, nullptr, 0)); };
    if (strcasecmp(name, "managerPort") == 0) {
        c.manager_port = value;
    } else if (strcasecmp(name, "agentPort") == 0) {
        c.agent_port = value;
    } else if (strcasecmp(name, "securityPosture") == 0) {
        c.posture = num();
        apply_posture(h, c.posture);
    } else if (strcasecmp(name, "failureHandlingMode") == 0) {
        const int32_t mode = num();
        // 4 leaves the three failure-handling slots as they are. Any other value is written to all
        // three: "2" stores 2, 2, 2. override_system_settings can still force them to 3 later.
        if (mode != 4)
            h.settings[qoc_slot::failureHandlingHardLimitsExceeded] =
                h.settings[qoc_slot::failureHandlingSoftLimitsExceeded] =
                    h.settings[qoc_slot::failureHandlingSystemErrors] = uint32_t(mode);
    } else if (strcasecmp(name, "logRules") == 0) {
        c.log_rules = num();
    } else if (strcasecmp(name, "ignoreStatus0") == 0) {
        c.ignore_status[0] = num();
    } else if (strcasecmp(name, "ignoreStatus1") == 0) {
        c.ignore_status[1] = num();
    } else if (strcasecmp(name, "ignoreStatus2") == 0) {
        c.ignore_status[2] = num();
    } else if (strcasecmp(name, "forceAllowDhcpDns") == 0) {
        c.force_dhcp_dns = num();
    } else if (strcasecmp(name, "forceAllowIcmpT3C4") == 0) {
        c.force_icmp = num();
    } else if (strcasecmp(name, "pduStatefulPeriod") == 0) {
        // Divided by 1000 and rounded down: "60000" stores 60 and "999" stores 0.
        h.settings[qoc_slot::pduStatefulPeriod] = uint32_t(parse_u64(value) / 1000);
    } else {
        notef(&c, "unrecognised system setting %s=%s", name, value);
    }
}

// Reads h.rules and h.program, so it must run after rules and program are built. It overrides
// whatever the settings element said for these slots. firewallEnabled follows whether there are
// packet rules, and with none the IPv6 and tunnel blocking slots are cleared.
// deepPackectInspectionEnabled follows whether the program has content types.
void override_system_settings(qoc_ctx& c) {
    using namespace qoc_slot;
    qox_config_header& h = *c.hdr;
    if (!h.rules->packet_rules.empty()) {
        h.settings[firewallEnabled] = 1;
    } else {
        h.settings[firewallEnabled] = 0;
        for (uint32_t s : {BLOCKIPV6, filterIPv4Tunnels, filterIPv6Tunnels, dropIPv6SiteLocal, dropIPv6Reserved,
                           dropIPv6Bogons, drop6to4Bogons})
            h.settings[s] = 0;
    }
    h.settings[deepPackectInspectionEnabled] = h.program->contypes.empty() ? 0 : 1;
    // If either fail-open check lacks both low bits, failureHandlingMode is overridden. For
    // example, checkFailOpenSystemFailure = 1 gives 1&3 = 1, so all three failure-handling slots
    // become 3. With both checks at their default of 3, the parsed values stay.
    if ((h.settings[checkFailOpenSystemFailure] & 3) != 3 || (h.settings[checkFailOpenSanityFailure] & 3) != 3)
        h.settings[failureHandlingHardLimitsExceeded] = h.settings[failureHandlingSoftLimitsExceeded] =
            h.settings[failureHandlingSystemErrors] = 3;
}
