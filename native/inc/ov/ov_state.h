/* State blobs: the 16-byte header every blob starts with, and the bounded
 * cursors that write and read the packed little-endian payload.
 *
 * Header layout: tag[4], u16 version, u8 1, u8 0, u32 total size, u32 0.
 * Payload fields follow with no padding, so every access goes through memcpy:
 * a 64-bit field may sit at an odd offset. */
#ifndef OV_STATE_H
#define OV_STATE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct ov_state_hdr_t {
    char tag[4];
    uint16_t version;
    uint8_t format; /* always 1 */
    uint8_t pad0;   /* written 0, never examined */
    uint32_t size;  /* total blob size, low 32 bits */
    uint32_t pad1;  /* written 0, never examined */
} ov_state_hdr_t;

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstring>
#include <type_traits>

static_assert(sizeof(ov_state_hdr_t) == 16, "state header is 16 bytes");

namespace ov {

inline constexpr uint64_t kStateHeaderBytes = 16;

// Writes the header for a blob of total size `total` and positions a cursor
// after it. Fields past `total` are dropped, so a writer can never leave the
// buffer even if a core's size and its field list disagree.
class StateWriter {
public:
    StateWriter(void* buf, uint64_t total, const char tag[4], uint16_t version)
        : p_(static_cast<uint8_t*>(buf)), size_(total), off_(0) {
        uint8_t hdr[16] = {};
        std::memcpy(hdr, tag, 4);
        std::memcpy(hdr + 4, &version, 2);
        hdr[6] = 1;
        const uint32_t s32 = static_cast<uint32_t>(total);
        std::memcpy(hdr + 8, &s32, 4);
        put_bytes(hdr, sizeof hdr);
    }

    template <class T>
    void put(T v) {
        static_assert(std::is_trivially_copyable_v<T>);
        put_bytes(&v, sizeof(T));
    }

    void put_bytes(const void* src, uint64_t n) {
        if (off_ + n <= size_ && n)
            std::memcpy(p_ + off_, src, n);
        off_ += n;
    }

    // Appends a present child's complete blob (header included), written by
    // the child's own get_state; absent children take no space. Used by
    // composite cores.
    template <class T>
    void put_child(const T* child, void (*get_state)(const T*, void*), uint64_t (*state_bytes)(const T*)) {
        if (!child)
            return;
        const uint64_t n = state_bytes(child);
        if (off_ + n <= size_)
            get_state(child, p_ + off_);
        off_ += n;
    }

private:
    uint8_t* p_;
    uint64_t size_;
    uint64_t off_;
};

// True when the blob's tag, version, format byte and size field match an
// object whose own blob size is `total`. Bytes 7 and 12..15 are ignored.
inline bool state_header_ok(const void* blob, uint64_t total, const char tag[4], uint16_t version) {
    if (!blob || total < kStateHeaderBytes)
        return false;
    const uint8_t* b = static_cast<const uint8_t*>(blob);
    uint16_t ver;
    uint32_t sz;
    std::memcpy(&ver, b + 4, 2);
    std::memcpy(&sz, b + 8, 4);
    return std::memcmp(b, tag, 4) == 0 && ver == version && b[6] == 1 &&
           sz == static_cast<uint32_t>(total);
}

// Reads payload fields in the writer's order. A field that would end past the
// blob reads as zero. Cores read into temporaries and commit only after the
// whole blob has been checked, so a rejected blob changes nothing.
class StateReader {
public:
    StateReader(const void* blob, uint64_t total)
        : p_(static_cast<const uint8_t*>(blob)), size_(total), off_(kStateHeaderBytes) {}

    template <class T>
    T get() {
        static_assert(std::is_trivially_copyable_v<T>);
        T v{};
        get_bytes(&v, sizeof(T));
        return v;
    }

    void get_bytes(void* dst, uint64_t n) {
        if (off_ + n <= size_) {
            if (n)
                std::memcpy(dst, p_ + off_, n);
        } else if (n) {
            std::memset(dst, 0, n);
        }
        off_ += n;
    }

private:
    const uint8_t* p_;
    uint64_t size_;
    uint64_t off_;
};

} // namespace ov
#endif

#endif
