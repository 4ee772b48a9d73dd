// The policy compiler proper: the compile context, the document parser, the
// system settings, the packet engine and the compile driver.
//
// The compile runs over one process-wide context (qoc_ctx, which extends the
// shared parser context qoc_pinfo). Connection types, payload filters, rule
// contexts, payload type definitions and the pattern automata are the payload
// compiler's (qox/qoc_payload.h), which the parser and the driver call.
#pragma once

#include <openssl/bio.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qox/cfg_parse.h"
#include "qox/model.h"

struct qoc_ctx;

// ---- Program-wide switches (the command line sets them) ----
extern "C" {
extern int qoc_use_bio;    // 1: input goes through the decrypting chain
extern int qoc_is_guest;   // 1: guest mode (rules that name a context are dropped)
extern int isAdvFWEnabled; // advFwEnabled was true: program and user lists allowed
}

// ---- Encrypted input ----
// Builds the input chain over an open file (the file stays open and owned by
// the caller). Raw mode returns the plain file BIO. null after a message on
// standard error (no line end).
BIO* qoc_crypto_setup(FILE* in);
void qoc_crypto_cleanup(BIO* bio);
// The built-in passphrase (32 bytes) and key derivation parameters.
extern const unsigned char qoc_passphrase[32];
inline constexpr int QOC_PBKDF2_ITERATIONS = 1000;
inline constexpr int QOC_SALT_LEN = 16;

// ---- Packet engine lists ----
struct qoc_slice {
    uint32_t first = 0, count = 0;
};
struct qoc_ip_slices {
    qoc_slice masks, ranges;
};

// ---- The compile context ----
struct qoc_ctx : qoc_pinfo {
    qox_config_header* hdr = nullptr;
    void* parser = nullptr;  // the expat parser while parsing
    bool xml_failed = false; // expat refused the document; nothing more is fed

    // Compiler-side settings.
    std::optional<std::string> manager_port, agent_port;
    int32_t posture = 0;
    int32_t log_rules = 0;
    int32_t ignore_status[3] = {};
    int32_t force_dhcp_dns = 2;
    int32_t force_icmp = 1;
    bool agent_port_matched = false, manager_port_matched = false;

    // Named lists by id.
    std::map<int32_t, qoc_ip_slices> ip_lists;
    std::map<int32_t, qoc_slice> port_lists, mac_lists, program_lists, user_lists;
    std::map<int32_t, uint32_t> schedules;  // id -> schedule index (0 = none)

    // Packet rule being built (state 5).
    bool rule_open = false;
    bool rule_drop = false;
    qox_packet_rule rule;
    bool hack_icmp = false;

    // User list being built (state 9).
    bool user_list_open = false;
    int32_t user_list_id = -1;

    // Logging policy being built (state 7).
    bool logpol_open = false;
    qox_log_policy logpol;
    uint32_t logpol_ranks = 0;  // bit r: rank r given

    // Interface configurations by index.
    std::map<int32_t, qox_interface_config> ifcfgs;
    bool udp_stateful_off = false;

    // Program-side state the connection-type compiler extends.
    uint32_t n_ctypes = 1;             // internal connection types (0 unused)
    std::vector<uint32_t> ct_nvars;    // per internal connection type
    std::vector<uint8_t> uriopt = std::vector<uint8_t>(122);
    bool filter_debug = false;         // some filter asked for debug logging
    size_t preload_instrs = 0;         // instructions taken over from a preload

    void reset_all(qox_config_header* h);
};
extern qoc_ctx* qoc_current;

// ---- Document parser ----
// Runs expat over the input chain. Read errors end the program (status 1).
void qoc_parse_document(qoc_ctx& c, BIO* in);
// The three expat callbacks (exposed for the hooks and tests).
void qoc_start(void* ud, const char* name, const char** atts);
void qoc_end(void* ud, const char* name);
void qoc_text(void* ud, const char* s, int len);

// ---- System settings ----
// The settings words the compiler sets or reads itself, named after their
// row in systemsettings (which takes its slot from here).
namespace qoc_slot {
inline constexpr uint32_t networkDriverGlobalDetectOnlyMode = 16;
inline constexpr uint32_t BLOCKIPV6 = 20;
inline constexpr uint32_t maxConnectionsPacketizedCleanup = 38;
inline constexpr uint32_t debugMode = 44;
inline constexpr uint32_t profileMode = 62;
inline constexpr uint32_t checkEvasiveRetransmit = 70;
inline constexpr uint32_t checkTcpChecksum = 71;
inline constexpr uint32_t filterIPv4Tunnels = 76;
inline constexpr uint32_t filterIPv6Tunnels = 77;
inline constexpr uint32_t dropIPv6SiteLocal = 85;
inline constexpr uint32_t dropIPv6Reserved = 86;
inline constexpr uint32_t dropIPv6Bogons = 87;
inline constexpr uint32_t drop6to4Bogons = 88;
inline constexpr uint32_t firewallEnabled = 90;
inline constexpr uint32_t deepPackectInspectionEnabled = 91;
inline constexpr uint32_t checkPAWS = 97;
inline constexpr uint32_t checkTCPUrgentFlags = 101;
inline constexpr uint32_t checkTCPSplitHandshake = 106;
inline constexpr uint32_t checkRSTnoconnection = 107;
inline constexpr uint32_t checkFINnoconnection = 108;
inline constexpr uint32_t checkOUTnoconnection = 109;
inline constexpr uint32_t failureHandlingHardLimitsExceeded = 110;
inline constexpr uint32_t failureHandlingSoftLimitsExceeded = 111;
inline constexpr uint32_t failureHandlingSystemErrors = 112;
inline constexpr uint32_t sslRawInspectionDepth = 113;
inline constexpr uint32_t checkInvaidPacket = 114;
inline constexpr uint32_t checkFailOpenSystemFailure = 116;
inline constexpr uint32_t checkFailOpenSanityFailure = 117;
// No row of its own: set by the pduStatefulPeriod setting (milliseconds, kept
// in seconds).
inline constexpr uint32_t pduStatefulPeriod = 49;
}  // namespace qoc_slot
enum qoc_setting_parser : uint8_t { SP_NUM, SP_MSEC, SP_NUM64, SP_IP, SP_BOOL, SP_CHECK, SP_THROTTLE };
struct qoc_setting_row {
    uint32_t slot;
    const char* name;
    qoc_setting_parser parser;
    int64_t def;  // stored as the slot's 32-bit word
};
extern const qoc_setting_row systemsettings[];  // closed by a row with a null name
extern const size_t qoc_num_settings;           // rows with a name
void qoc_set_setting_defaults(qox_config_header& h);
void parse_system_setting(qoc_ctx& c, const char** atts);
void override_system_settings(qoc_ctx& c);

// ---- Packet engine ----
void parsePacketFilter(qoc_ctx& c, const char* name, const char** atts);
void parsePacketRule(qoc_ctx& c, const char* name, const char** atts);
void parseUserList(qoc_ctx& c, const char* name, const char** atts);
void parseLoggingPolicy(qoc_ctx& c, const char* name, const char** atts);
void parseInterfaceConfig(qoc_ctx& c, const char** atts);
void qoc_close_packet_rule(qoc_ctx& c);
void qoc_close_logging_policy(qoc_ctx& c);
void qoc_add_preset_log_policies(qoc_ctx& c);

// List parsers: append entries, return false after reporting.
bool parsePortList(qoc_ctx& c, const char* text, qoc_slice& out);
bool parseMacList(qoc_ctx& c, const char* text, qoc_slice& out);
bool parseIpv4List(qoc_ctx& c, const char* text, qoc_ip_slices& out);
bool parseProcessList(qoc_ctx& c, const char* text, qoc_slice& out);
// UTF-8 to UTF-32BE; false for text that is not valid UTF-8.
bool qoc_utf8_to_utf32be(const std::string& in, std::vector<uint8_t>& out);

// Packet rule order: priority descending, then action descending.
bool cmp_pfrule(const qox_packet_rule& a, const qox_packet_rule& b);
// Logging policy order: priority descending.
bool cmp_logrule(const qox_log_policy& a, const qox_log_policy& b);

// ---- Compile driver ----
// The compile without the final exit: returns the number of errors counted
// (the error limit still ends the program at once).
int qoc_compile(const char* dir, BIO* in, qox_config_header& header);
// The compile: exits with status 1 when errors were counted.
void parsefilters(const char* dir, BIO* in, qox_config_header& header);
void preload(qoc_ctx& c, const char* dir);
void build_microtables(qoc_ctx& c);
