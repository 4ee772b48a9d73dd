// Compiled configuration model: the native records the compiler fills and the
// filter file writer serialises (qox/format.h holds the file layouts).
//
// Ownership: the compile allocates the program and rule records and hangs
// them on the configuration header; the writer serialises and then releases
// everything hanging from the header. Growable arrays are std::vector; their
// element count is the count the file carries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qox/format.h"

// ---- Element records ----

struct qox_microtable {
    uint32_t proto[8] = {};    // 256-bit set of IP protocol numbers
    uint32_t tcp[2048] = {};   // 65536-bit set of TCP ports
    uint32_t udp[2048] = {};   // 65536-bit set of UDP ports
};

struct qox_ip_entry {
    uint32_t first[4] = {};   // address or low bound; IPv4 uses word 0
    uint32_t second[4] = {};  // mask or high bound
    uint32_t flags = 0;       // bit 31 IPv6
};

struct qox_mac_entry {
    uint16_t len = 0;
    uint8_t addr[8] = {};
};

struct qox_user_entry {
    uint32_t name_off = 0, name_len = 0, sid_off = 0, sid_len = 0;
};

struct qox_process_entry {
    uint32_t name_off = 0, name_len = 0;  // UTF-32 name in the rule string pool
};

struct qox_port_range {
    uint16_t low = 0, high = 0;
};

struct qox_endpoint {
    uint32_t ipmask_first = 0, ipmask_count = 0;
    uint32_t iprange_first = 0, iprange_count = 0;
    uint32_t port_first = 0, port_count = 0;
    uint32_t mac_first = 0, mac_count = 0;
    uint32_t flags = 0;  // bit 31 IP negated, 30 MAC negated, 29 port negated
};

struct qox_packet_rule {
    uint32_t type = 0;
    uint32_t id = 0;
    uint16_t proto = 0;
    uint16_t proto2 = 0;
    int32_t interfaces = -1;
    uint32_t frame_type = 0;
    uint32_t schedule = 0;
    uint32_t word24 = 0;
    uint32_t context = 0;
    uint32_t action = 0;
    uint16_t priority = 0;
    qox_endpoint src, dst;
    uint32_t luser_first = 0, luser_count = 0;
    uint32_t ruser_first = 0, ruser_count = 0;
    uint32_t proc_first = 0, proc_count = 0;
    uint16_t icmp_type = 0, icmp_code = 0;
    uint16_t tcp_flags = 0;
    uint16_t flags = 0;
    uint32_t pdu_period = 0;
};

struct qox_schedule {
    uint8_t hours[24] = {};  // bit h = bit h%8 of byte h/8
};

struct qox_interface_config {
    uint32_t w[14] = {};  // w[0] = 11, then the eleven settings, two zero words
};

struct qox_log_field {
    uint8_t rank = 0;
    uint8_t kind = 0;
    uint32_t flags = 0;
    uint32_t v[4] = {};
};

struct qox_log_policy {
    uint16_t id = 0;
    uint16_t priority = 0;
    uint32_t memory = 0;
    uint32_t pdu_count = 0;
    uint32_t flags = 0;
    qox_log_field fields[21];
    uint32_t nfields = 0;
};

struct qox_contype {
    uint32_t port_low = 0, port_high = 0;
    int32_t interfaces = -1;
    uint32_t ip = 0;
    uint32_t flags = 0;
    uint32_t ssl_id = 0;
    uint16_t ctype = 0;
    uint32_t fwd_init = 0, bwd_init = 0;
};

struct qox_filter_def {
    uint16_t ctype = 1;
    uint16_t ordinal = 0;
    uint32_t init_state = 1;
    uint32_t id = 0;
    uint32_t context = 0;
    int32_t interfaces = -1;
    uint32_t flags = 0;
    uint8_t hours[24] = {};
    uint16_t start_hour = 0xFFFF, start_min = 0, year_start = 0xFFFF;
    uint16_t date_start_day = 0xFFFF, date_start_month = 0xFFFF, weekday_start = 0xFFFF;
    uint16_t negate = 0;  // bit 15 negates the window
    uint16_t end_hour = 0, end_min = 0, year_end = 0;
    uint16_t date_end_day = 0, date_end_month = 0, weekday_end = 0;
    uint32_t pdu_period = 0;
    uint32_t strbase = 0;
    uint32_t pg_count = 0;
    uint32_t tail[4] = {};
};

// Pattern rule and event rule share one 44-byte layout (see qox/format.h).
struct qox_pattern_rule {
    uint16_t ordinal = 0;
    uint8_t ctype = 0;
    uint8_t len = 0;
    uint32_t pat_off = 0;  // event index for an event rule
    uint32_t code = 0;
    uint16_t dmin = 0, dmax = 0;
    uint8_t lead = 0, trail = 0, gap = 0, ext = 0, endpos = 0;
    uint32_t mask_a = 0, mask_b = 0;
    uint16_t state = 0;
    uint16_t counter = 0;
    uint32_t flags = 0;
};
using qox_event_rule = qox_pattern_rule;

struct qox_side_record {
    uint32_t key = 0, filter = 0, link = 0, w3 = 0;
};

struct qox_context {
    uint32_t id = 0, cache = 0;
    uint32_t z[3] = {};
    uint32_t str = 0, code = 0, dep = 0, varname = 0, flags = 0;
};

struct qox_instr {
    uint16_t op = 0;
    uint16_t flags = 0;
    int32_t a = 0;
    int32_t b = 0;
};

struct qox_type_node {
    uint32_t kind = 0;
    int32_t arg = 0;
};

struct qox_class_set {
    uint8_t b[256] = {};
};

struct qox_regex {
    uint32_t w[263] = {};
};

struct qox_bmh {
    int32_t w[259] = {};
};

// Per-tag Aho-Corasick tables (filled by the automaton builder).
struct qox_pattern_block {
    std::vector<int32_t> rows;          // n_full x 256
    std::vector<int32_t> sparse_start;  // n_states2
    std::vector<uint32_t> sparse;       // n_sparse
    std::vector<int32_t> fail;          // n_states
    std::vector<int32_t> first_rule;    // n_states
    std::vector<qox_pattern_rule> rules;     // n_auto_rules + n_further + 1
    std::vector<qox_side_record> side;       // the same count
    std::vector<uint32_t> ext_index;         // n_ext + 1
    int32_t n_sparse = 0;
    int32_t n_states = 0;
    int32_t n_ext = 0;
    int32_t n_auto_rules = 0;
    int32_t n_further = 0;
    int32_t n_states2 = 0;
    int32_t n_full_a = 0, n_full_b = 0, n_full = 0;
};

struct qox_program {
    uint32_t mark = 0;
    uint32_t ntags = 0;
    qox_pattern_block blocks[qox::QOX_MAX_TAGS];
    // Per internal connection type (the three arrays have one length).
    std::vector<uint32_t> ct_first_filter, ct_nfilters, ct_nvars;
    std::vector<uint32_t> gvars;
    std::vector<qox_contype> contypes;
    uint32_t ct_first_record[256] = {};
    std::vector<uint32_t> dports;  // {qom_id, number} per dynamic port
    std::vector<qox_filter_def> filters;
    std::vector<uint8_t> strpool;
    uint32_t log_bands[9] = {};
    std::vector<uint32_t> pairs;  // two words per pair
    std::vector<uint8_t> uriopt;
    std::vector<uint32_t> event_index;
    std::vector<qox_event_rule> event_rules;
    std::vector<qox_type_node> type_nodes;
    std::vector<qox_instr> instrs;
    std::vector<qox_class_set> class_sets;
    std::vector<qox_regex> regexes;
    std::vector<qox_bmh> bmhs;
    std::vector<qox_context> contexts;
    // 256 rows of 256 bits (8 words per row); empty means all zero.
    std::vector<uint32_t> fwd_first_byte, bwd_first_byte;
    uint64_t flags = 0;
};

struct qox_rule_set {
    std::vector<qox_interface_config> interfaces;
    std::vector<qox_packet_rule> packet_rules;
    std::vector<qox_schedule> schedules;
    std::vector<qox_mac_entry> macs;
    std::vector<uint8_t> strpool;
    std::vector<qox_user_entry> users;
    std::vector<qox_process_entry> processes;
    std::vector<qox_port_range> ports;
    std::vector<qox_ip_entry> ip_ranges;
    std::vector<qox_ip_entry> ip_masks;
};

// The configuration header: its words are the first 4344 bytes of the file,
// the tables hang from it.
struct qox_config_header {
    uint32_t revision = 0;
    uint32_t word4 = 0;
    uint32_t version[4] = {};
    uint32_t word24 = 0;
    uint8_t digest[20] = {};
    uint32_t mini_len = 0;
    uint32_t num_settings = 0;
    uint32_t settings[qox::QOX_NUM_SETTING_WORDS] = {};
    uint32_t ut_count = 0;
    uint32_t ut_index[32] = {};
    std::vector<qox_microtable> inbound;   // 32 blocks once allocated
    std::vector<qox_microtable> outbound;
    std::vector<qox_log_policy> log_policies;
    std::unique_ptr<qox_rule_set> rules;
    std::unique_ptr<qox_program> program;
};

// Releases everything hanging from the header (the writer calls it).
void qox_free_config(qox_config_header& h);

// ---- Growable arrays and string pools ----

extern "C" {
// realloc that ends the program (status 1) when memory runs out.
void* xrealloc(void* ptr, size_t size);
// Sets a bit of a bit array (bit n = bit n%32 of word n/32); returns whether
// it was already set.
int wq_bitarray_set_bit(uint32_t* set, uint32_t bit);
}

// Room for one more element: a fresh array starts with capacity 4, a full one
// doubles; returns the new zero-filled element (the count grows with it).
template <class T>
T& grow(std::vector<T>& v) {
    if (v.size() == v.capacity()) v.reserve(v.empty() ? 4 : v.capacity() * 2);
    return v.emplace_back();
}

// Room for one more instruction: when fewer than 8 free slots remain the
// capacity grows by half (8 for an empty array); returns the zeroed slot.
qox_instr& growops(std::vector<qox_instr>& ops);

// Appends n bytes to a pool and returns the offset where they start.
uint32_t addstrn(std::vector<uint8_t>& pool, const void* bytes, size_t n);
// Appends text with its terminating zero to the program string pool.
uint32_t addstr_nt(qox_program& prog, const char* text);
uint32_t addstr_nt(std::vector<uint8_t>& pool, const char* text);
// The same for the rule string pool.
uint32_t addpktstrn(qox_rule_set& rules, const void* bytes, size_t n);
// Appends one connection-type record (the array grows one element at a time).
qox_contype& add_ctype(std::vector<qox_contype>& types, const qox_contype& rec);

// Starts a string pool with the placeholder byte 28, so offset 0 never names a string.
void qox_init_pool(std::vector<uint8_t>& pool);
