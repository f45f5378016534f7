// BLUE extended-header keyword records: encoder, bounded decoder and the
// checks of the few keywords whose values have a fixed form.
#include "wfm_keywords.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "ov/ov_checked.h"

namespace {

// Indexed by the type letter's byte value; every letter not set here stays 0, which wfm_kw_encode
// and wfm_kw_decode treat as a type they do not handle.
constexpr std::array<uint8_t, 256> make_elem_table() {
    std::array<uint8_t, 256> t{};
    t['A'] = 1;
    t['B'] = 1;
    t['I'] = 2;
    t['L'] = 4;
    t['F'] = 4;
    t['T'] = 4;
    t['D'] = 8;
    t['X'] = 8;
    return t;
}
// Built at compile time, so lookups need no initialisation order.
constexpr std::array<uint8_t, 256> ELEM_SIZE = make_elem_table();

// The fixed prefix of every record: u32 record length, u16 non-data length, u8 name length and the
// u8 type letter, so the data always starts at byte 8.
constexpr uint64_t HEAD = 8; // length, header length, name length, type

// Byte order helpers: records are written in the file's order whatever the
// host's, so every multi-byte field goes through these.
void put_u32(uint8_t* p, uint32_t v, bool be) {
    // Byte i of the little-endian form carries bits 8i..8i+7; big-endian mirrors the position.
    // Example: v = 0x01020304 gives 04 03 02 01 little-endian and 01 02 03 04 big-endian.
    for (int i = 0; i < 4; ++i)
        p[be ? 3 - i : i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v, bool be) {
    p[be ? 1 : 0] = static_cast<uint8_t>(v);
    p[be ? 0 : 1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get_u32(const uint8_t* p, bool be) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(p[be ? 3 - i : i]) << (8 * i);
    return v;
}
uint16_t get_u16(const uint8_t* p, bool be) {
    return static_cast<uint16_t>(be ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]);
}

// Copies count elements of size es, reversing each element's bytes when the
// record's byte order differs from the host's (x86-64 hosts are little endian).
void copy_elems(uint8_t* dst, const uint8_t* src, uint64_t count, uint32_t es, bool be) {
    // 'A' and 'B' elements are one byte and never need reordering, so they always take the memcpy
    // path.
    constexpr bool host_be = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    if (es == 1 || be == host_be) {
        std::memcpy(dst, src, count * es);
        return;
    }
    // Each element is reversed in place in the destination; an 'I' element stored as 12 34 becomes
    // 34 12.
    for (uint64_t i = 0; i < count; ++i)
        for (uint32_t b = 0; b < es; ++b)
            dst[i * es + b] = src[i * es + (es - 1 - b)];
}

// The predicate also gets the position, so a check can demand a different character at fixed
// places.
bool all_of(const char* v, uint64_t len, bool (*ok)(char, uint64_t)) {
    for (uint64_t i = 0; i < len; ++i)
        if (!ok(v[i], i))
            return false;
    return true;
}

// Accepts 6 or 8 characters of digits and dots; only the 6-character form has a position rule.
int check_acqdate(char type, const char* v, uint64_t len) {
    if (type != 'A' || !v || (len != 6 && len != 8))
        return -1;
    if (!all_of(v, len, [](char c, uint64_t) { return (c >= '0' && c <= '9') || c == '.'; }))
        return -1;
    if (len == 6 && v[2] != '.')
        return -1;
    return 1;
}

// The value must have the shape dd:dd:dd: a colon at positions 2 and 5 and a digit everywhere
// else.
int check_acqtime(char type, const char* v, uint64_t len) {
    if (type != 'A' || !v || len != 8)
        return -1;
    return all_of(v, len,
                  [](char c, uint64_t i) {
                      return (i == 2 || i == 5) ? c == ':' : (c >= '0' && c <= '9');
                  })
               ? 1
               : -1;
}

// Any 'A' value passes; the content is not read.
int check_text(char type, const char*, uint64_t) { return type == 'A' ? 1 : -1; }
// Reserved names are refused whatever their type and value.
int check_reserved(char, const char*, uint64_t) { return -1; }

struct StandardKeyword {
    const char* name;
    int (*check)(char, const char*, uint64_t);
};
// Searched in order with an exact, case-sensitive comparison; the first matching name decides.
constexpr StandardKeyword STANDARD[] = {
    {"ACQDATE", check_acqdate},     {"ACQTIME", check_acqtime},
    {"COMMENT", check_text},        {"TIMELINE", check_text},
    {"SUBREC_DEF", check_reserved}, {"SUBREC_DESCRIP", check_reserved},
    {"T4INDEX", check_reserved},
};

} // namespace

extern "C" {

// The cast keeps letters with the high bit set inside 128..255 instead of a negative index.
uint32_t wfm_kw_elem_size(char type) { return ELEM_SIZE[static_cast<uint8_t>(type)]; }

uint64_t wfm_kw_entry_size(uint64_t name_len, uint64_t data_bytes) {
    uint64_t raw;
    if (!ov::checked_add(HEAD, data_bytes, &raw) || !ov::checked_add(raw, name_len, &raw) ||
        raw > WFM_KW_MAX_RECORD)
        return 0;
    // Rounds up to a multiple of 8: a 7-character name with 4 data bytes gives 8 + 4 + 7 = 19,
    // stored as 24.
    return (raw + 7) & ~uint64_t{7};
}

uint64_t wfm_kw_encode(void* dst, uint64_t capacity, const char* name, char type,
                       const void* values, uint64_t count, int32_t big_endian) {
    if (!dst || !name || !values || count == 0)
        return 0;
    const uint32_t es = wfm_kw_elem_size(type);
    if (es == 0)
        return 0;
    // strnlen stops at 256, so a name is never scanned past that; a result of 256 means too long.
    const size_t name_len = strnlen(name, 256);
    if (name_len == 0 || name_len > 255)
        return 0;
    uint64_t data = 0;
    if (!ov::checked_mul(count, uint64_t{es}, &data))
        return 0;
    const uint64_t len = wfm_kw_entry_size(name_len, data);
    if (capacity > WFM_KW_MAX_RECORD)
        capacity = WFM_KW_MAX_RECORD;
    if (len == 0 || len > capacity)
        return 0;
    const bool be = big_endian != 0;
    auto* p = static_cast<uint8_t*>(dst);
    std::memset(p, 0, len);
    put_u32(p, static_cast<uint32_t>(len), be);
    // Everything but the data is 8 + name + at most 7 fill bytes, at most 270, so it fits the u16.
    put_u16(p + 4, static_cast<uint16_t>(len - data), be);
    p[6] = static_cast<uint8_t>(name_len);
    p[7] = static_cast<uint8_t>(type);
    copy_elems(p + HEAD, static_cast<const uint8_t*>(values), count, es, be);
    std::memcpy(p + HEAD + data, name, name_len);
    return len;
}

int wfm_kw_decode(const void* rec, uint64_t avail, int32_t big_endian, wfm_keyword_t* out,
                  uint32_t* rec_len) {
    // Cleared first so every -1 and 1 return leaves out with no values.
    if (out)
        std::memset(out, 0, sizeof *out);
    if (!rec || !out || avail < HEAD)
        return -1;
    const bool be = big_endian != 0;
    const auto* p = static_cast<const uint8_t*>(rec);
    const uint32_t len = get_u32(p, be);
    const uint16_t hdr = get_u16(p + 4, be);
    const uint8_t name_len = p[6];
    const char type = static_cast<char>(p[7]);
    // Every length below is checked against `avail` or against one another
    // before it is used to reach into the record.
    if (len < HEAD || hdr < HEAD || len > avail || len < hdr)
        return -1;
    const uint32_t data = len - hdr;
    // The name must fit after the data: len 24, hdr 16 (data 8) and name_len 9 need 25 bytes and
    // are refused.
    if (static_cast<uint64_t>(len) < uint64_t{data} + name_len + HEAD)
        return -1;
    // Set before the type check so a caller can step over a skipped record too.
    if (rec_len)
        *rec_len = len;
    const uint32_t es = wfm_kw_elem_size(type);
    if (es == 0 || data == 0 || data % es != 0)
        return 1;
    // One extra byte for the terminating NUL that lets 'A' values be read as text.
    auto* values = static_cast<uint8_t*>(std::malloc(size_t{data} + 1));
    if (!values)
        return -1;
    copy_elems(values, p + HEAD, data / es, es, be);
    values[data] = 0;
    std::memcpy(out->name, p + HEAD + data, name_len);
    out->name[name_len] = '\0';
    out->type = type;
    out->elem_size = es;
    out->count = data / es;
    out->values = values;
    return 0;
}

void wfm_kw_release(wfm_keyword_t* kw) {
    if (!kw)
        return;
    std::free(kw->values);
    // Clearing after free leaves values NULL, so a second release frees nothing.
    std::memset(kw, 0, sizeof *kw);
}

int wfm_kw_check_standard(const char* name, char type, const char* value, uint64_t len) {
    if (!name)
        return 0;
    for (const auto& k : STANDARD)
        if (std::strcmp(name, k.name) == 0)
            return k.check(type, value, len);
    return 0;
}

} // extern "C"
