// Field-by-field big-endian images of the model records.
#include "qox/codec.h"

#include <cstring>

namespace qox::codec {

namespace {
// Converts each filter model record to and from a fixed-size big-endian byte image with fields at
// fixed offsets, one encode and one decode per record type using the same offsets. Signed fields
// are stored as their 32-bit two's-complement bit pattern, raw byte arrays are copied as they are,
// and endpoints are encoded inside a packet rule image. Record encoders write only their listed
// fields and leave every other byte of the output as it was, while encode_header, encode_program
// and encode_rule_set zero their whole image first. The program and rule-set images also carry the
// element counts of the arrays stored after them, which decode_program and decode_rule_set_counts
// return apart from the record.
inline void w16(uint8_t* o, size_t off, uint16_t v) { put_be16(o + off, v); }
inline void w32(uint8_t* o, size_t off, uint32_t v) { put_be32(o + off, v); }
// Signed values keep their bit pattern: -1 is stored as FFFFFFFF and ri32 reads it back as -1.
inline void wi32(uint8_t* o, size_t off, int32_t v) { put_be32(o + off, uint32_t(v)); }
inline uint16_t r16(const uint8_t* i, size_t off) { return get_be16(i + off); }
inline uint32_t r32(const uint8_t* i, size_t off) { return get_be32(i + off); }
inline int32_t ri32(const uint8_t* i, size_t off) { return int32_t(get_be32(i + off)); }
}  // namespace

void encode(const qox_microtable& r, uint8_t* out) {
    // Layout: 8 protocol words (256 bits) at 0, 2048 TCP words (65536 bits, one per port) at 32,
    // then 2048 UDP words at 32 + 8192, for 16416 bytes in all.
    for (int i = 0; i < 8; ++i) w32(out, 4 * i, r.proto[i]);
    for (int i = 0; i < 2048; ++i) w32(out, 32 + 4 * i, r.tcp[i]);
    for (int i = 0; i < 2048; ++i) w32(out, 32 + 8192 + 4 * i, r.udp[i]);
}
void decode(const uint8_t* in, qox_microtable& r) {
    for (int i = 0; i < 8; ++i) r.proto[i] = r32(in, 4 * i);
    for (int i = 0; i < 2048; ++i) r.tcp[i] = r32(in, 32 + 4 * i);
    for (int i = 0; i < 2048; ++i) r.udp[i] = r32(in, 32 + 8192 + 4 * i);
}

void encode(const qox_ip_entry& r, uint8_t* out) {
    // Two 4-word values at 0 and 16, then flags at 32: a 36-byte image.
    for (int i = 0; i < 4; ++i) w32(out, 4 * i, r.first[i]);
    for (int i = 0; i < 4; ++i) w32(out, 16 + 4 * i, r.second[i]);
    w32(out, 32, r.flags);
}
void decode(const uint8_t* in, qox_ip_entry& r) {
    for (int i = 0; i < 4; ++i) r.first[i] = r32(in, 4 * i);
    for (int i = 0; i < 4; ++i) r.second[i] = r32(in, 16 + 4 * i);
    r.flags = r32(in, 32);
}

void encode(const qox_mac_entry& r, uint8_t* out) {
    w16(out, 0, r.len);
    // All 8 address bytes are copied raw after the 16-bit length, whatever len holds.
    std::memcpy(out + 2, r.addr, 8);
}
void decode(const uint8_t* in, qox_mac_entry& r) {
    r.len = r16(in, 0);
    std::memcpy(r.addr, in + 2, 8);
}

void encode(const qox_user_entry& r, uint8_t* out) {
    // Offsets and lengths are stored as given, with no check against any string pool.
    w32(out, 0, r.name_off);
    w32(out, 4, r.name_len);
    w32(out, 8, r.sid_off);
    w32(out, 12, r.sid_len);
}
void decode(const uint8_t* in, qox_user_entry& r) {
    r.name_off = r32(in, 0);
    r.name_len = r32(in, 4);
    r.sid_off = r32(in, 8);
    r.sid_len = r32(in, 12);
}

void encode(const qox_process_entry& r, uint8_t* out) {
    w32(out, 0, r.name_off);
    w32(out, 4, r.name_len);
}
void decode(const uint8_t* in, qox_process_entry& r) {
    r.name_off = r32(in, 0);
    r.name_len = r32(in, 4);
}

void encode(const qox_port_range& r, uint8_t* out) {
    w16(out, 0, r.low);
    w16(out, 2, r.high);
}
void decode(const uint8_t* in, qox_port_range& r) {
    r.low = r16(in, 0);
    r.high = r16(in, 2);
}

void encode(const qox_endpoint& r, uint8_t* out) {
    // Nine words in this order, 36 bytes, matching the nine pointers decode fills in the same
    // order.
    const uint32_t w[9] = {r.ipmask_first, r.ipmask_count, r.iprange_first, r.iprange_count, r.port_first,
                           r.port_count,   r.mac_first,    r.mac_count,     r.flags};
    for (int i = 0; i < 9; ++i) w32(out, 4 * i, w[i]);
}
void decode(const uint8_t* in, qox_endpoint& r) {
    uint32_t* w[9] = {&r.ipmask_first, &r.ipmask_count, &r.iprange_first, &r.iprange_count, &r.port_first,
                      &r.port_count,   &r.mac_first,    &r.mac_count,     &r.flags};
    for (int i = 0; i < 9; ++i) *w[i] = r32(in, 4 * i);
}

void encode(const qox_packet_rule& r, uint8_t* out) {
    w32(out, 0, r.type);
    w32(out, 4, r.id);
    // priority below takes bytes 36-37, and bytes 38-39 are not written.
    w16(out, 8, r.proto);
    w16(out, 10, r.proto2);
    wi32(out, 12, r.interfaces);
    w32(out, 16, r.frame_type);
    w32(out, 20, r.schedule);
    w32(out, 24, r.word24);
    w32(out, 28, r.context);
    w32(out, 32, r.action);
    w16(out, 36, r.priority);
    // Each endpoint takes 36 bytes, so src spans 40-75 and dst 76-111, and the user and process
    // ranges start at 112.
    encode(r.src, out + 40);
    encode(r.dst, out + 76);
    w32(out, 112, r.luser_first);
    w32(out, 116, r.luser_count);
    w32(out, 120, r.ruser_first);
    w32(out, 124, r.ruser_count);
    w32(out, 128, r.proc_first);
    w32(out, 132, r.proc_count);
    w16(out, 136, r.icmp_type);
    w16(out, 138, r.icmp_code);
    w16(out, 140, r.tcp_flags);
    w16(out, 142, r.flags);
    w32(out, 144, r.pdu_period);
}
// Reads the encode offsets back; interfaces is read signed, so a stored -1 returns as -1.
void decode(const uint8_t* in, qox_packet_rule& r) {
    r.type = r32(in, 0);
    r.id = r32(in, 4);
    r.proto = r16(in, 8);
    r.proto2 = r16(in, 10);
    r.interfaces = ri32(in, 12);
    r.frame_type = r32(in, 16);
    r.schedule = r32(in, 20);
    r.word24 = r32(in, 24);
    r.context = r32(in, 28);
    r.action = r32(in, 32);
    r.priority = r16(in, 36);
    decode(in + 40, r.src);
    decode(in + 76, r.dst);
    r.luser_first = r32(in, 112);
    r.luser_count = r32(in, 116);
    r.ruser_first = r32(in, 120);
    r.ruser_count = r32(in, 124);
    r.proc_first = r32(in, 128);
    r.proc_count = r32(in, 132);
    r.icmp_type = r16(in, 136);
    r.icmp_code = r16(in, 138);
    r.tcp_flags = r16(in, 140);
    r.flags = r16(in, 142);
    r.pdu_period = r32(in, 144);
}

// The 24 schedule bytes are copied raw in both directions.
void encode(const qox_schedule& r, uint8_t* out) { std::memcpy(out, r.hours, 24); }
void decode(const uint8_t* in, qox_schedule& r) { std::memcpy(r.hours, in, 24); }

void encode(const qox_interface_config& r, uint8_t* out) {
    // Fourteen words, 56 bytes, in index order.
    for (int i = 0; i < 14; ++i) w32(out, 4 * i, r.w[i]);
}
void decode(const uint8_t* in, qox_interface_config& r) {
    for (int i = 0; i < 14; ++i) r.w[i] = r32(in, 4 * i);
}

void encode(const qox_log_policy& r, uint8_t* out) {
    w16(out, 0, r.id);
    w16(out, 2, r.priority);
    // Bytes 12-15 and 20-23 are not written.
    w32(out, 4, r.memory);
    w32(out, 8, r.pdu_count);
    w32(out, 16, r.flags);
    for (int n = 0; n < 21; ++n) {
        // Twenty-one field entries of 24 bytes start at 24 and end at 24 + 21 * 24 = 528, where
        // nfields is stored.
        uint8_t* e = out + 24 + 24 * n;
        const qox_log_field& f = r.fields[n];
        // The first two bytes of each field entry are not written.
        e[2] = f.rank;
        e[3] = f.kind;
        w32(e, 4, f.flags);
        for (int k = 0; k < 4; ++k) w32(e, 8 + 4 * k, f.v[k]);
    }
    w32(out, 528, r.nfields);
}
void decode(const uint8_t* in, qox_log_policy& r) {
    r.id = r16(in, 0);
    r.priority = r16(in, 2);
    r.memory = r32(in, 4);
    r.pdu_count = r32(in, 8);
    r.flags = r32(in, 16);
    for (int n = 0; n < 21; ++n) {
        const uint8_t* e = in + 24 + 24 * n;
        qox_log_field& f = r.fields[n];
        f.rank = e[2];
        f.kind = e[3];
        f.flags = r32(e, 4);
        for (int k = 0; k < 4; ++k) f.v[k] = r32(e, 8 + 4 * k);
    }
    r.nfields = r32(in, 528);
}

void encode(const qox_contype& r, uint8_t* out) {
    w32(out, 0, r.port_low);
    w32(out, 4, r.port_high);
    wi32(out, 8, r.interfaces);
    w32(out, 12, r.ip);
    w32(out, 16, r.flags);
    w32(out, 20, r.ssl_id);
    // ctype is a 16-bit value at 24, leaving bytes 26-27 unwritten before fwd_init at 28.
    w16(out, 24, r.ctype);
    w32(out, 28, r.fwd_init);
    w32(out, 32, r.bwd_init);
}
void decode(const uint8_t* in, qox_contype& r) {
    r.port_low = r32(in, 0);
    r.port_high = r32(in, 4);
    r.interfaces = ri32(in, 8);
    r.ip = r32(in, 12);
    r.flags = r32(in, 16);
    r.ssl_id = r32(in, 20);
    r.ctype = r16(in, 24);
    r.fwd_init = r32(in, 28);
    r.bwd_init = r32(in, 32);
}

void encode(const qox_filter_def& r, uint8_t* out) {
    w16(out, 0, r.ctype);
    w16(out, 2, r.ordinal);
    w32(out, 4, r.init_state);
    w32(out, 8, r.id);
    w32(out, 12, r.context);
    wi32(out, 16, r.interfaces);
    w32(out, 20, r.flags);
    // The hours bytes go at the offset and length given by layout, ahead of the time fields at 50.
    std::memcpy(out + layout::filter_def_hours, r.hours, layout::filter_def_hours_len);
    // Thirteen 16-bit time fields in this order, stored from 50 to 75; decode uses the same order.
    const uint16_t h[13] = {r.start_hour, r.start_min,      r.year_start,  r.date_start_day, r.date_start_month,
                            r.weekday_start, r.negate,      r.end_hour,    r.end_min,        r.year_end,
                            r.date_end_day,  r.date_end_month, r.weekday_end};
    for (int i = 0; i < 13; ++i) w16(out, 50 + 2 * i, h[i]);
    w32(out, 76, r.pdu_period);
    w32(out, 80, r.strbase);
    w32(out, 84, r.pg_count);
    for (int i = 0; i < 4; ++i) w32(out, 88 + 4 * i, r.tail[i]);
}
void decode(const uint8_t* in, qox_filter_def& r) {
    r.ctype = r16(in, 0);
    r.ordinal = r16(in, 2);
    r.init_state = r32(in, 4);
    r.id = r32(in, 8);
    r.context = r32(in, 12);
    r.interfaces = ri32(in, 16);
    r.flags = r32(in, 20);
    std::memcpy(r.hours, in + layout::filter_def_hours, layout::filter_def_hours_len);
    uint16_t* h[13] = {&r.start_hour, &r.start_min,      &r.year_start, &r.date_start_day, &r.date_start_month,
                       &r.weekday_start, &r.negate,      &r.end_hour,   &r.end_min,        &r.year_end,
                       &r.date_end_day,  &r.date_end_month, &r.weekday_end};
    for (int i = 0; i < 13; ++i) *h[i] = r16(in, 50 + 2 * i);
    r.pdu_period = r32(in, 76);
    r.strbase = r32(in, 80);
    r.pg_count = r32(in, 84);
    for (int i = 0; i < 4; ++i) r.tail[i] = r32(in, 88 + 4 * i);
}

void encode(const qox_pattern_rule& r, uint8_t* out) {
    w16(out, 0, r.ordinal);
    // Byte-sized fields are stored directly; bytes 21-23 are not written.
    out[2] = r.ctype;
    out[3] = r.len;
    w32(out, 4, r.pat_off);
    w32(out, 8, r.code);
    w16(out, 12, r.dmin);
    w16(out, 14, r.dmax);
    out[16] = r.lead;
    out[17] = r.trail;
    out[18] = r.gap;
    out[19] = r.ext;
    out[20] = r.endpos;
    w32(out, 24, r.mask_a);
    w32(out, 28, r.mask_b);
    w16(out, 32, r.state);
    w16(out, 34, r.counter);
    w32(out, 36, r.flags);
}
void decode(const uint8_t* in, qox_pattern_rule& r) {
    r.ordinal = r16(in, 0);
    r.ctype = in[2];
    r.len = in[3];
    r.pat_off = r32(in, 4);
    r.code = r32(in, 8);
    r.dmin = r16(in, 12);
    r.dmax = r16(in, 14);
    r.lead = in[16];
    r.trail = in[17];
    r.gap = in[18];
    r.ext = in[19];
    r.endpos = in[20];
    r.mask_a = r32(in, 24);
    r.mask_b = r32(in, 28);
    r.state = r16(in, 32);
    r.counter = r16(in, 34);
    r.flags = r32(in, 36);
}

void encode(const qox_side_record& r, uint8_t* out) {
    w32(out, 0, r.key);
    w32(out, 4, r.filter);
    w32(out, 8, r.link);
    w32(out, 12, r.w3);
}
void decode(const uint8_t* in, qox_side_record& r) {
    r.key = r32(in, 0);
    r.filter = r32(in, 4);
    r.link = r32(in, 8);
    r.w3 = r32(in, 12);
}

void encode(const qox_context& r, uint8_t* out) {
    // Ten words in this order, including the three z entries, for a 40-byte image.
    const uint32_t w[10] = {r.id, r.cache, r.z[0], r.z[1], r.z[2], r.str, r.code, r.dep, r.varname, r.flags};
    for (int i = 0; i < 10; ++i) w32(out, 4 * i, w[i]);
}
void decode(const uint8_t* in, qox_context& r) {
    uint32_t* w[10] = {&r.id, &r.cache, &r.z[0], &r.z[1], &r.z[2], &r.str, &r.code, &r.dep, &r.varname, &r.flags};
    for (int i = 0; i < 10; ++i) *w[i] = r32(in, 4 * i);
}

void encode(const qox_instr& r, uint8_t* out) {
    // A 12-byte image: 16-bit op and flags, then two signed operands.
    w16(out, 0, r.op);
    w16(out, 2, r.flags);
    wi32(out, 4, r.a);
    wi32(out, 8, r.b);
}
void decode(const uint8_t* in, qox_instr& r) {
    r.op = r16(in, 0);
    r.flags = r16(in, 2);
    r.a = ri32(in, 4);
    r.b = ri32(in, 8);
}

void encode(const qox_type_node& r, uint8_t* out) {
    w32(out, 0, r.kind);
    wi32(out, 4, r.arg);
}
void decode(const uint8_t* in, qox_type_node& r) {
    r.kind = r32(in, 0);
    r.arg = ri32(in, 4);
}

// 256 raw bytes, copied in both directions.
void encode(const qox_class_set& r, uint8_t* out) { std::memcpy(out, r.b, 256); }
void decode(const uint8_t* in, qox_class_set& r) { std::memcpy(r.b, in, 256); }

void encode(const qox_regex& r, uint8_t* out) {
    // 263 words, 1052 bytes, in index order.
    for (int i = 0; i < 263; ++i) w32(out, 4 * i, r.w[i]);
}
void decode(const uint8_t* in, qox_regex& r) {
    for (int i = 0; i < 263; ++i) r.w[i] = r32(in, 4 * i);
}

void encode(const qox_bmh& r, uint8_t* out) {
    // 259 signed words, 1036 bytes.
    for (int i = 0; i < 259; ++i) wi32(out, 4 * i, r.w[i]);
}
void decode(const uint8_t* in, qox_bmh& r) {
    for (int i = 0; i < 259; ++i) r.w[i] = ri32(in, 4 * i);
}

void encode_header(const qox_config_header& h, uint8_t* out) {
    // The whole header image is zeroed first, so bytes not listed below are zero.
    std::memset(out, 0, img::header);
    w32(out, hdr::revision, h.revision);
    w32(out, hdr::word4, h.word4);
    for (int i = 0; i < 4; ++i) w32(out, hdr::version + 4 * i, h.version[i]);
    w32(out, hdr::word24, h.word24);
    // digest_len raw bytes at the digest offset.
    std::memcpy(out + hdr::digest, h.digest, hdr::digest_len);
    w32(out, hdr::mini_len, h.mini_len);
    w32(out, hdr::num_settings, h.num_settings);
    for (int i = 0; i < QOX_NUM_SETTING_WORDS; ++i) w32(out, hdr::settings + 4 * i, h.settings[i]);
    w32(out, hdr::ut_count, h.ut_count);
    for (int i = 0; i < 32; ++i) w32(out, hdr::ut_index + 4 * i, h.ut_index[i]);
    // The log policy count comes from the vector size; decode_header does not read this field
    // back.
    w32(out, hdr::num_log_policies, uint32_t(h.log_policies.size()));
}
// Fills only header scalars and arrays; the program, rule set, microtables and log policies of h
// are left as they were.
void decode_header(const uint8_t* in, qox_config_header& h) {
    h.revision = r32(in, hdr::revision);
    h.word4 = r32(in, hdr::word4);
    for (int i = 0; i < 4; ++i) h.version[i] = r32(in, hdr::version + 4 * i);
    h.word24 = r32(in, hdr::word24);
    std::memcpy(h.digest, in + hdr::digest, hdr::digest_len);
    h.mini_len = r32(in, hdr::mini_len);
    h.num_settings = r32(in, hdr::num_settings);
    for (int i = 0; i < QOX_NUM_SETTING_WORDS; ++i) h.settings[i] = r32(in, hdr::settings + 4 * i);
    h.ut_count = r32(in, hdr::ut_count);
    for (int i = 0; i < 32; ++i) h.ut_index[i] = r32(in, hdr::ut_index + 4 * i);
}

namespace {
// Stores the nine counts of one pattern block at the blk offsets; the block arrays themselves are
// written after all tagged sections.
void encode_block(const qox_pattern_block& b, uint8_t* o) {
    wi32(o, blk::n_sparse, b.n_sparse);
    wi32(o, blk::n_states, b.n_states);
    wi32(o, blk::n_ext, b.n_ext);
    wi32(o, blk::n_auto_rules, b.n_auto_rules);
    wi32(o, blk::n_further, b.n_further);
    wi32(o, blk::n_states2, b.n_states2);
    wi32(o, blk::n_full_a, b.n_full_a);
    wi32(o, blk::n_full_b, b.n_full_b);
    wi32(o, blk::n_full, b.n_full);
}
void decode_block(const uint8_t* i, qox_pattern_block& b) {
    b.n_sparse = ri32(i, blk::n_sparse);
    b.n_states = ri32(i, blk::n_states);
    b.n_ext = ri32(i, blk::n_ext);
    b.n_auto_rules = ri32(i, blk::n_auto_rules);
    b.n_further = ri32(i, blk::n_further);
    b.n_states2 = ri32(i, blk::n_states2);
    b.n_full_a = ri32(i, blk::n_full_a);
    b.n_full_b = ri32(i, blk::n_full_b);
    b.n_full = ri32(i, blk::n_full);
}
}  // namespace

void encode_program(const qox_program& p, uint8_t* o) {
    // Zeroing first leaves unused block slots and gaps between fields as zero.
    std::memset(o, 0, img::program);
    w32(o, prg::mark, p.mark);
    w32(o, prg::ntags, p.ntags);
    // All QOX_MAX_TAGS block slots are encoded, not only the first ntags.
    for (int t = 0; t < QOX_MAX_TAGS; ++t) encode_block(p.blocks[t], o + prg::blocks + img::pattern_block * t);
    // Array counts are vector sizes cut to 32 bits; they tell a reader how many elements each
    // later section holds.
    w32(o, prg::ct_count, uint32_t(p.ct_first_filter.size()));
    w32(o, prg::gvar_count, uint32_t(p.gvars.size()));
    w32(o, prg::contype_count, uint32_t(p.contypes.size()));
    for (int i = 0; i < 256; ++i) w32(o, prg::ct_first_record + 4 * i, p.ct_first_record[i]);
    w32(o, prg::dport_count, uint32_t(p.dports.size()));
    w32(o, prg::filter_count, uint32_t(p.filters.size()));
    w32(o, prg::strpool_len, uint32_t(p.strpool.size()));
    for (int i = 0; i < 9; ++i) w32(o, prg::log_bands + 4 * i, p.log_bands[i]);
    // The pair count is the number of whole pairs in 16 bits: 5 elements give 2, and more than
    // 65535 pairs wrap.
    w16(o, prg::pair_count, uint16_t(p.pairs.size() / 2));
    w32(o, prg::uriopt_len, uint32_t(p.uriopt.size()));
    w32(o, prg::event_count, uint32_t(p.event_index.size()));
    w32(o, prg::event_rule_count, uint32_t(p.event_rules.size()));
    w32(o, prg::type_node_count, uint32_t(p.type_nodes.size()));
    w32(o, prg::instr_count, uint32_t(p.instrs.size()));
    w32(o, prg::class_set_count, uint32_t(p.class_sets.size()));
    w32(o, prg::regex_count, uint32_t(p.regexes.size()));
    w32(o, prg::bmh_count, uint32_t(p.bmhs.size()));
    w32(o, prg::context_count, uint32_t(p.contexts.size()));
    // flags is stored as one 64-bit big-endian word.
    put_be64(o + prg::flags, p.flags);
}

// Counts go into c rather than sizing vectors in p; most are read signed, so a stored value above
// 2^31-1 comes back negative.
void decode_program(const uint8_t* i, qox_program& p, program_counts& c) {
    p.mark = r32(i, prg::mark);
    p.ntags = r32(i, prg::ntags);
    for (int t = 0; t < QOX_MAX_TAGS; ++t) decode_block(i + prg::blocks + img::pattern_block * t, p.blocks[t]);
    c.ct_count = ri32(i, prg::ct_count);
    c.gvar_count = ri32(i, prg::gvar_count);
    c.contype_count = ri32(i, prg::contype_count);
    for (int k = 0; k < 256; ++k) p.ct_first_record[k] = r32(i, prg::ct_first_record + 4 * k);
    c.dport_count = ri32(i, prg::dport_count);
    c.filter_count = ri32(i, prg::filter_count);
    c.strpool_len = ri32(i, prg::strpool_len);
    for (int k = 0; k < 9; ++k) p.log_bands[k] = r32(i, prg::log_bands + 4 * k);
    // pair_count and uriopt_len are read unsigned.
    c.pair_count = r16(i, prg::pair_count);
    c.uriopt_len = r32(i, prg::uriopt_len);
    c.event_count = ri32(i, prg::event_count);
    c.event_rule_count = ri32(i, prg::event_rule_count);
    c.type_node_count = ri32(i, prg::type_node_count);
    c.instr_count = ri32(i, prg::instr_count);
    c.class_set_count = ri32(i, prg::class_set_count);
    c.regex_count = ri32(i, prg::regex_count);
    c.bmh_count = ri32(i, prg::bmh_count);
    c.context_count = ri32(i, prg::context_count);
    p.flags = get_be64(i + prg::flags);
}

void encode_rule_set(const qox_rule_set& r, uint8_t* o) {
    std::memset(o, 0, img::rule_set);
    // The ten counts in slot order; slot s keeps its count at slot_size * s + count_in_slot.
    const size_t counts[10] = {r.interfaces.size(), r.packet_rules.size(), r.schedules.size(), r.macs.size(),
                               r.strpool.size(),    r.users.size(),        r.processes.size(), r.ports.size(),
                               r.ip_ranges.size(),  r.ip_masks.size()};
    // Only the counts are stored; the rest of each slot stays zero.
    for (int s = 0; s < 10; ++s) w32(o, rset::slot_size * s + rset::count_in_slot, uint32_t(counts[s]));
}
void decode_rule_set_counts(const uint8_t* in, int64_t counts[10]) {
    // All ten are first read as signed.
    for (int s = 0; s < 10; ++s) counts[s] = ri32(in, rset::slot_size * s + rset::count_in_slot);
    // The rule string pool length is an unsigned count in the file.
    counts[rset::strpool] = r32(in, rset::slot_size * rset::strpool + rset::count_in_slot);
}

}  // namespace qox::codec
