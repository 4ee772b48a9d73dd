// Field-by-field serialisation of the model records into their big-endian
// file images (and back). Each encode writes exactly image_size<T> bytes into
// a zero-filled buffer; pointer fields stay zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qox/format.h"
#include "qox/model.h"

namespace qox::codec {

// The primary template is declared but never defined, so asking for the image size of a type with
// no specialisation below fails to compile instead of yielding a wrong buffer size.
template <class T>
struct image_size;
// Each use makes one specialisation whose value is the byte count of that type's file image; the
// macro is undefined after the list so it stays local to this header.
#define QOX_IMAGE_SIZE(T, N)                                        \
    template <>                                                     \
    struct image_size<T> {                                          \
        static constexpr size_t value = N;                          \
    };
// Sizes come from qox/format.h. For example, qox_instr maps to img::instr, 12 bytes, which its op,
// flags, a and b fields fill as 2+2+4+4. qox_endpoint has encode and decode overloads but no entry
// here, so image_size_v of it does not compile; its size is img::endpoint (36).
QOX_IMAGE_SIZE(qox_microtable, img::microtable)
QOX_IMAGE_SIZE(qox_ip_entry, img::ip_entry)
QOX_IMAGE_SIZE(qox_mac_entry, img::mac_entry)
QOX_IMAGE_SIZE(qox_user_entry, img::user_entry)
QOX_IMAGE_SIZE(qox_process_entry, img::process_entry)
QOX_IMAGE_SIZE(qox_port_range, img::port_range)
QOX_IMAGE_SIZE(qox_packet_rule, img::packet_rule)
QOX_IMAGE_SIZE(qox_schedule, img::schedule)
QOX_IMAGE_SIZE(qox_interface_config, img::interface_config)
QOX_IMAGE_SIZE(qox_log_policy, img::log_policy)
QOX_IMAGE_SIZE(qox_contype, img::contype)
QOX_IMAGE_SIZE(qox_filter_def, img::filter_def)
QOX_IMAGE_SIZE(qox_pattern_rule, img::pattern_rule)
QOX_IMAGE_SIZE(qox_side_record, img::side_record)
QOX_IMAGE_SIZE(qox_context, img::context)
QOX_IMAGE_SIZE(qox_instr, img::instr)
QOX_IMAGE_SIZE(qox_type_node, img::type_node)
QOX_IMAGE_SIZE(qox_class_set, img::class_set)
QOX_IMAGE_SIZE(qox_regex, img::regex)
QOX_IMAGE_SIZE(qox_bmh, img::bmh)
QOX_IMAGE_SIZE(uint32_t, 4)
QOX_IMAGE_SIZE(int32_t, 4)
QOX_IMAGE_SIZE(uint8_t, 1)
#undef QOX_IMAGE_SIZE
template <class T>
inline constexpr size_t image_size_v = image_size<T>::value;

void encode(const qox_microtable& r, uint8_t* out);
void encode(const qox_ip_entry& r, uint8_t* out);
void encode(const qox_mac_entry& r, uint8_t* out);
void encode(const qox_user_entry& r, uint8_t* out);
void encode(const qox_process_entry& r, uint8_t* out);
void encode(const qox_port_range& r, uint8_t* out);
// Has no image_size specialisation; buffers for it are sized with img::endpoint directly.
void encode(const qox_endpoint& r, uint8_t* out);
void encode(const qox_packet_rule& r, uint8_t* out);
void encode(const qox_schedule& r, uint8_t* out);
void encode(const qox_interface_config& r, uint8_t* out);
void encode(const qox_log_policy& r, uint8_t* out);
void encode(const qox_contype& r, uint8_t* out);
void encode(const qox_filter_def& r, uint8_t* out);
void encode(const qox_pattern_rule& r, uint8_t* out);
void encode(const qox_side_record& r, uint8_t* out);
void encode(const qox_context& r, uint8_t* out);
void encode(const qox_instr& r, uint8_t* out);
void encode(const qox_type_node& r, uint8_t* out);
void encode(const qox_class_set& r, uint8_t* out);
void encode(const qox_regex& r, uint8_t* out);
void encode(const qox_bmh& r, uint8_t* out);
inline void encode(const uint32_t& r, uint8_t* out) { put_be32(out, r); }
// The signed value is written as its 32-bit pattern, so -1 becomes the bytes ff ff ff ff.
inline void encode(const int32_t& r, uint8_t* out) { put_be32(out, uint32_t(r)); }
inline void encode(const uint8_t& r, uint8_t* out) { *out = r; }

void decode(const uint8_t* in, qox_microtable& r);
void decode(const uint8_t* in, qox_ip_entry& r);
void decode(const uint8_t* in, qox_mac_entry& r);
void decode(const uint8_t* in, qox_user_entry& r);
void decode(const uint8_t* in, qox_process_entry& r);
void decode(const uint8_t* in, qox_port_range& r);
void decode(const uint8_t* in, qox_endpoint& r);
void decode(const uint8_t* in, qox_packet_rule& r);
void decode(const uint8_t* in, qox_schedule& r);
void decode(const uint8_t* in, qox_interface_config& r);
void decode(const uint8_t* in, qox_log_policy& r);
void decode(const uint8_t* in, qox_contype& r);
void decode(const uint8_t* in, qox_filter_def& r);
void decode(const uint8_t* in, qox_pattern_rule& r);
void decode(const uint8_t* in, qox_side_record& r);
void decode(const uint8_t* in, qox_context& r);
void decode(const uint8_t* in, qox_instr& r);
void decode(const uint8_t* in, qox_type_node& r);
void decode(const uint8_t* in, qox_class_set& r);
void decode(const uint8_t* in, qox_regex& r);
void decode(const uint8_t* in, qox_bmh& r);
inline void decode(const uint8_t* in, uint32_t& r) { r = get_be32(in); }
// Reverses the signed encode: ff ff ff ff reads back as -1.
inline void decode(const uint8_t* in, int32_t& r) { r = int32_t(get_be32(in)); }
inline void decode(const uint8_t* in, uint8_t& r) { r = *in; }

// The three fixed records. The header image carries the header words; its
// pointers are zero and the log policy count is taken from the vector.
void encode_header(const qox_config_header& h, uint8_t* out);
// Only the fixed words are filled. The vectors and owned records of h are left as they were.
void decode_header(const uint8_t* in, qox_config_header& h);  // words only
// Writes the img::program (3152-byte) record at the offsets of qox::prg; array pointer slots stay
// zero like every other pointer field.
void encode_program(const qox_program& p, uint8_t* out);
// Decodes counts and inline words; arrays are sized from the counts by the reader.
struct program_counts {
    // All counts are held as 64-bit values. dport_count is the number of u32 words (two per port),
    // not the number of ports, and pair_count counts pairs, each two words.
    int64_t ct_count, gvar_count, contype_count, dport_count, filter_count, strpool_len;
    int64_t pair_count, uriopt_len, event_count, event_rule_count, type_node_count, instr_count;
    int64_t class_set_count, regex_count, bmh_count, context_count;
};
// Only the inline words and the counts are read. The caller must size each vector of p from c
// before filling it from the later sections.
void decode_program(const uint8_t* in, qox_program& p, program_counts& c);
// The 160-byte image is ten qox::rset slots of 16 bytes, each holding a zero pointer, an i32 count
// and four zero bytes.
void encode_rule_set(const qox_rule_set& r, uint8_t* out);
// counts[n] is the i32 at n*16+8, indexed by qox::rset::slot. For example, ports (slot 7) is read
// from offset 120.
void decode_rule_set_counts(const uint8_t* in, int64_t counts[10]);

}  // namespace qox::codec
