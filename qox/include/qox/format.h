// Compiled filter file (".wqf") format: every constant, size and offset that
// the writer, the reader, the control tool and the stand-in driver share.
//
// Every integer in the file is big-endian. Records live in memory as native
// structs (qox/model.h) and are serialised field by field into zero-filled
// images of the sizes below; pointer fields of an image are always written as
// zero, so one configuration always gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qox {

// ---- Byte order helpers (file order is big-endian whatever the host is) ----
inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void put_be64(uint8_t* p, uint64_t v) {
    put_be32(p, uint32_t(v >> 32));
    put_be32(p + 4, uint32_t(v));
}
inline uint16_t get_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t get_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t get_be64(const uint8_t* p) { return (uint64_t(get_be32(p)) << 32) | get_be32(p + 4); }

// ---- File frame ----
inline constexpr uint32_t QOX_SECTION_MARK = 0xacfeedacu;
inline constexpr uint32_t QOX_CONFIG_REVISION = 5063;
inline constexpr uint32_t QOX_CONFIG_VERSION[4] = {12, 6, 0, 5894};
inline constexpr size_t QOX_HEADER_SIZE = 4344;
// First scrambled byte: right after the header and its plain mark 1.
inline constexpr size_t QOX_SCRAMBLE_START = QOX_HEADER_SIZE + 8;
// Scrambler key; only the low byte of each word changes the output.
inline constexpr uint32_t QOX_SCRAMBLE_KEY[9] = {0x1213113b, 0x985619f7, 0x86814563, 0x225127a8, 0x58875324,
                                                0x149469e5, 0x8863334f, 0x777736d0, 0x29479913};
inline constexpr int QOX_MAX_TAGS = 16;
inline constexpr int QOX_MAX_MICROTABLES = 32;
inline constexpr int QOX_NUM_SETTING_WORDS = 1024;  // header word 52 carries this number
inline constexpr int QOX_NUM_SETTING_SLOTS = 173;   // slots with a meaning
inline constexpr int QOX_MAX_COUNTERS_PER_TAG = 8191;

// Reader results.
inline constexpr int QOX_READ_OK = 0;
inline constexpr int QOX_READ_BAD = -1;
inline constexpr int QOX_READ_BAD_TRAILER = -28;

// Driver requests (filter control tool).
inline constexpr unsigned long QOA_IOCTL_SET_FILTER_CONFIG = 0x0100F800ul;
inline constexpr unsigned long QOA_IOCTL_CLR_FILTER_CONFIG = 0x0A000000ul;
inline constexpr int QOA_DRIVER_NOTHING_LOADED = -10017;

// ---- Image sizes (one per record type) ----
namespace img {
inline constexpr size_t header = 4344;
inline constexpr size_t microtable = 16416;
inline constexpr size_t program = 3152;
inline constexpr size_t rule_set = 160;
inline constexpr size_t log_policy = 536;
inline constexpr size_t log_field = 24;
inline constexpr size_t contype = 36;
inline constexpr size_t filter_def = 104;
inline constexpr size_t pattern_rule = 44;  // also the event rule record
inline constexpr size_t side_record = 16;
inline constexpr size_t context = 40;
inline constexpr size_t interface_config = 56;
inline constexpr size_t schedule = 24;
inline constexpr size_t mac_entry = 10;
inline constexpr size_t user_entry = 16;
inline constexpr size_t process_entry = 8;
inline constexpr size_t port_range = 4;
inline constexpr size_t ip_entry = 36;
inline constexpr size_t packet_rule = 152;
inline constexpr size_t endpoint = 36;
inline constexpr size_t instr = 12;
inline constexpr size_t type_node = 8;
inline constexpr size_t class_set = 256;
inline constexpr size_t regex = 1052;
inline constexpr size_t bmh = 1036;
inline constexpr size_t first_byte_row = 32;  // 256 bits
inline constexpr size_t first_byte_rows = 256;
inline constexpr size_t pattern_block = 112;
inline constexpr size_t full_row = 1024;  // 256 x i32
}  // namespace img

// ---- Configuration header offsets ----
namespace hdr {
inline constexpr size_t revision = 0;
inline constexpr size_t word4 = 4;
inline constexpr size_t version = 8;  // 4 x u32
inline constexpr size_t word24 = 24;
inline constexpr size_t digest = 28;  // 20 bytes
inline constexpr size_t digest_len = 20;
inline constexpr size_t mini_len = 48;
inline constexpr size_t num_settings = 52;
inline constexpr size_t settings = 56;  // 1024 x u32
inline constexpr size_t ut_count = 4152;
inline constexpr size_t ut_index = 4156;  // 32 x u32
inline constexpr size_t ptr_inbound = 4288;
inline constexpr size_t ptr_outbound = 4296;
inline constexpr size_t ptr_log_policies = 4304;
inline constexpr size_t num_log_policies = 4312;
inline constexpr size_t ptr_rules = 4320;
inline constexpr size_t ptr_program = 4328;
// 4336..4343 unused, zero.
}  // namespace hdr

// ---- Program record offsets ----
namespace prg {
inline constexpr size_t mark = 0;
inline constexpr size_t ntags = 4;
inline constexpr size_t blocks = 8;  // 16 x 112
inline constexpr size_t ct_count = 1800;
inline constexpr size_t ct_first_filter = 1808;
inline constexpr size_t ct_nfilters = 1816;
inline constexpr size_t ct_nvars = 1824;
inline constexpr size_t gvar_count = 1832;
inline constexpr size_t gvars = 1840;
inline constexpr size_t contype_count = 1848;
inline constexpr size_t contypes = 1856;
inline constexpr size_t ct_first_record = 1864;  // 256 x u32
inline constexpr size_t dport_count = 2896;      // number of u32 words (two per port)
inline constexpr size_t dports = 2904;
inline constexpr size_t filter_count = 2912;
inline constexpr size_t filters = 2920;
inline constexpr size_t strpool = 2928;
inline constexpr size_t strpool_len = 2936;
inline constexpr size_t log_bands = 2940;  // 9 x u32
inline constexpr size_t pair_count = 2976;  // u16, number of pairs
inline constexpr size_t pairs = 2984;
inline constexpr size_t uriopt_len = 2992;
inline constexpr size_t uriopt = 3000;
inline constexpr size_t event_index = 3008;
inline constexpr size_t event_count = 3016;
inline constexpr size_t event_rules = 3024;
inline constexpr size_t event_rule_count = 3032;
inline constexpr size_t type_nodes = 3040;
inline constexpr size_t type_node_count = 3048;
inline constexpr size_t instrs = 3056;
inline constexpr size_t instr_count = 3064;
inline constexpr size_t class_sets = 3072;
inline constexpr size_t class_set_count = 3080;
inline constexpr size_t regexes = 3088;
inline constexpr size_t regex_count = 3096;
inline constexpr size_t bmhs = 3104;
inline constexpr size_t bmh_count = 3112;
inline constexpr size_t context_count = 3116;
inline constexpr size_t contexts = 3120;
inline constexpr size_t fwd_first_byte = 3128;
inline constexpr size_t bwd_first_byte = 3136;
inline constexpr size_t flags = 3144;  // u64
}  // namespace prg

// ---- Per-tag pattern block offsets (inside the 112-byte block) ----
namespace blk {
inline constexpr size_t rows = 0;
inline constexpr size_t sparse_start = 8;
inline constexpr size_t sparse = 16;
inline constexpr size_t n_sparse = 24;
inline constexpr size_t fail = 32;
inline constexpr size_t n_states = 40;
inline constexpr size_t first_rule = 48;
inline constexpr size_t rules = 56;
inline constexpr size_t side = 64;
inline constexpr size_t ext_index = 72;
inline constexpr size_t n_ext = 80;
inline constexpr size_t n_auto_rules = 84;
inline constexpr size_t n_further = 88;
inline constexpr size_t n_states2 = 96;
inline constexpr size_t n_full_a = 100;
inline constexpr size_t n_full_b = 104;
inline constexpr size_t n_full = 108;
}  // namespace blk

// ---- Rule record: ten slots of {8-byte pointer, i32 count, 4 zero bytes} ----
namespace rset {
inline constexpr size_t slot_size = 16;
inline constexpr size_t count_in_slot = 8;
enum slot : int {
    interfaces = 0,
    packet_rules = 1,
    schedules = 2,
    macs = 3,
    strpool = 4,
    users = 5,
    processes = 6,
    ports = 7,
    ip_ranges = 8,
    ip_masks = 9,
};
}  // namespace rset

// ---- Record layouts chosen where the records leave a field open ----
//
// Pattern rule and event rule (44 bytes, one layout for both):
//   0  u16 filter ordinal within its connection type
//   2  u8  internal connection type
//   3  u8  segment length
//   4  u32 program string pool offset of the segment bytes; for an event rule
//          the event index (the "event field")
//   8  u32 instruction index where the rule's code starts (the third word, the
//          second sort key of event rules)
//   12 u16 distance/offset minimum, 14 u16 maximum
//   16 u8  leading class bytes, 17 u8 folded trailing class bytes
//   18 u8  gap class
//   19 u8  extended-pattern number of a first segment
//   20 u8  end position
//   21..23 zero
//   24 u32 mask A, 28 u32 mask B
//   32 u16 rule state
//   34 u16 counter number
//   36 u32 rule flags
//   40 u32 zero
//
// Side record beside each rule record of a pattern block (16 bytes):
//   0 u32 rule key (automaton order), 4 u32 filter definition index,
//   8 u32 linked rule record index (counter or init rule), 12 u32 zero.
//
// Filter definition (104 bytes):
//   0 u16 internal connection type, 2 u16 ordinal, 4 u32 initial state,
//   8 u32 filter id, 12 u32 rule context index, 16 i32 interfaces, 20 u32 flags,
//   24 u16 zero,
//   26 24 bytes hour-of-week set (bit h = bit h%8 of byte h/8, 21 bytes used,
//      the same shape as a schedule record),
//   50 u16 start hour, 52 start minute, 54 year start, 56 date start day,
//   58 date start month, 60 weekday start, 62 u16 bit 15 negates the window,
//   64 end hour, 66 end minute, 68 year end, 70 date end day, 72 date end month,
//   74 weekday end,
//   76 u32 first-PDU logging period, 80 u32 string pool length when the filter
//   began, 84 u32 pattern-group count, 88..103 four u32 left to the finishing step.
//
// Logging policy field entry (24 bytes, entry n at 24 + 24 n):
//   0..1 zero, 2 u8 rank, 3 u8 field kind, 4 u32 entry flags (bit 0 the value
//   words hold list slices, bit 1 any value), 8 u32 first value, 12 u32 second
//   value, 16 u32 third value, 20 u32 fourth value. List slices are packed as
//   (first << 16) | count, one slice per value word (hence the 65535 limit).
// Logging policy: 12 u32 and 20 u32 zero, 532 u32 zero.
//
// Instruction operand flags: bits 12..15 destination register, bit 11 operand A
// is a register, bit 10 operand B is a register.
namespace layout {
inline constexpr size_t filter_def_hours = 26;
inline constexpr size_t filter_def_hours_len = 24;
inline constexpr uint16_t instr_dst_shift = 12;
inline constexpr uint16_t instr_a_reg = 0x0800;
inline constexpr uint16_t instr_b_reg = 0x0400;
}  // namespace layout

// Microtable and first-byte table bit numbering: bit n of a set is bit
// (n mod 32) of the 32-bit word n / 32.
inline constexpr uint32_t bit_word(uint32_t n) { return n / 32; }
inline constexpr uint32_t bit_mask(uint32_t n) { return 1u << (n % 32); }

}  // namespace qox
