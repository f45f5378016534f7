/* Mirrored single-producer, single-consumer ring.
 *
 * The storage is one anonymous memory file ("ov_shm") mapped twice, back to
 * back, so any run of up to `capacity` consecutive elements starting at any
 * slot is contiguous: a write or a read never splits at the wrap point, and a
 * consumer can hand a whole window to code that expects contiguous data.
 *
 * The code is header-inline and compiled into every deliverable that uses
 * it; a ring created by one module may be driven by another module's copy of
 * this code, so the control block's layout below is an interface.
 *
 * Indices are free-running 64-bit counts: slot of index i is i & mask; the
 * ring holds head - tail elements. One producer thread and one consumer thread
 * at a time, no locks: each index has a single writer and is published with
 * release ordering and read with acquire ordering by the other side. Only the
 * drop counter is updated with an atomic add, because any thread may read it. */
#ifndef OV_BUFFER_H
#define OV_BUFFER_H

#include "ov/ov_api.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef MFD_CLOEXEC
#define MFD_CLOEXEC 0x0001U
#endif

OV_EXTERN_C_BEGIN

/* Control block: four 64-byte lines, so the producer's index, the consumer's
 * index and the drop counter never share a line with each other or with the
 * constant fields. */
typedef struct buffer_t {
    /* line 1: constant after creation */
    void* base;          /* first of the two mappings */
    uint64_t mask;       /* capacity - 1 */
    uint64_t capacity;   /* elements, a power of two */
    uint64_t elem_size;  /* bytes per element, fixed at creation */
    uint8_t pad_line1_[32];
    /* line 2: written only by the producer */
    uint64_t head;
    uint8_t pad_line2_[56];
    /* line 3: written only by the consumer */
    uint64_t tail;
    uint8_t pad_line3_[56];
    /* line 4: elements refused because the ring was full */
    uint64_t dropped;
    uint8_t pad_line4_[56];
} buffer_t;

/* Creates an empty ring of at least `capacity` elements of `elem_size`
 * bytes. The capacity is rounded up to a power of two and then doubled until
 * one mapping covers at least one page; the element size must keep the
 * mapping a whole number of pages (any power of two does). Null on any
 * failure, with nothing left behind. */
static inline buffer_t* buffer_create(uint64_t capacity, size_t elem_size) {
    const long page_l = sysconf(_SC_PAGESIZE);
    if (page_l <= 0 || elem_size == 0)
        return NULL;
    const uint64_t page = (uint64_t)page_l;

    uint64_t cap = 1;
    int doublings = 0;
    while (cap < capacity) {
        if (doublings == 63)
            return NULL;
        cap <<= 1;
        ++doublings;
    }
    uint64_t bytes;
    if (__builtin_mul_overflow(cap, (uint64_t)elem_size, &bytes))
        return NULL;
    while (bytes < page) {
        if (doublings == 63)
            return NULL;
        cap <<= 1;
        ++doublings;
        if (__builtin_mul_overflow(cap, (uint64_t)elem_size, &bytes))
            return NULL;
    }
    /* Both views plus the offset type of the file length must hold the size. */
    uint64_t reserve;
    if (bytes % page != 0 || __builtin_mul_overflow(bytes, (uint64_t)2, &reserve) ||
        reserve > (uint64_t)INT64_MAX || reserve > (uint64_t)SIZE_MAX)
        return NULL;

    /* Close-on-exec: a child started by another thread between here and the
     * close below must not inherit a writable handle on this memory. */
    const int fd = (int)syscall(SYS_memfd_create, "ov_shm", MFD_CLOEXEC);
    if (fd < 0)
        return NULL;
    if (ftruncate(fd, (off_t)bytes) != 0) {
        close(fd);
        return NULL;
    }
    void* base = mmap(NULL, (size_t)reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        close(fd);
        return NULL;
    }
    uint8_t* lo = (uint8_t*)base;
    if (mmap(lo, (size_t)bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED ||
        mmap(lo + bytes, (size_t)bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
        munmap(base, (size_t)reserve);
        close(fd);
        return NULL;
    }
    /* The two mappings keep the memory alive. */
    close(fd);

    buffer_t* ring = (buffer_t*)aligned_alloc(64, sizeof(buffer_t));
    if (!ring) {
        munmap(base, (size_t)reserve);
        return NULL;
    }
    memset(ring, 0, sizeof(buffer_t));
    ring->base = base;
    ring->mask = cap - 1;
    ring->capacity = cap;
    ring->elem_size = (uint64_t)elem_size;
    return ring;
}

/* Unmaps both views and frees the control block; null-safe. */
static inline void buffer_destroy(buffer_t* ring) {
    if (!ring)
        return;
    munmap(ring->base, (size_t)(2 * ring->capacity * ring->elem_size));
    free(ring);
}

/* Elements readable now. Safe from any thread: tail is read before head, so
 * the difference never goes negative. */
static inline uint64_t buffer_avail(const buffer_t* ring) {
    const uint64_t tail = __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
    const uint64_t head = __atomic_load_n(&ring->head, __ATOMIC_ACQUIRE);
    return head - tail;
}

/* Free slots now (exact on the producer's thread). */
static inline uint64_t buffer_space(const buffer_t* ring) {
    return ring->capacity - buffer_avail(ring);
}

/* Drops counted so far; safe from any thread. */
static inline uint64_t buffer_dropped(const buffer_t* ring) {
    return __atomic_load_n(&ring->dropped, __ATOMIC_RELAXED);
}

/* Producer: slot for the next element, or null when the ring is full (the
 * drop is then already counted). Fill the slot, then buffer_publish(ring, 1). */
static inline void* buffer_claim1(buffer_t* ring) {
    const uint64_t head = __atomic_load_n(&ring->head, __ATOMIC_RELAXED);
    const uint64_t tail = __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
    if (head - tail >= ring->capacity) {
        __atomic_fetch_add(&ring->dropped, 1, __ATOMIC_RELAXED);
        return NULL;
    }
    return (uint8_t*)ring->base + (head & ring->mask) * ring->elem_size;
}

/* Producer: makes `n` written elements visible to the consumer. */
static inline void buffer_publish(buffer_t* ring, uint64_t n) {
    const uint64_t head = __atomic_load_n(&ring->head, __ATOMIC_RELAXED);
    __atomic_store_n(&ring->head, head + n, __ATOMIC_RELEASE);
}

/* Producer, one element: 1 when written, 0 when the ring was full (counted
 * in `dropped`, nothing overwritten). */
static inline int buffer_push(buffer_t* ring, const void* elem) {
    void* slot = buffer_claim1(ring);
    if (!slot)
        return 0;
    memcpy(slot, elem, (size_t)ring->elem_size);
    buffer_publish(ring, 1);
    return 1;
}

/* Producer, a run of `n` elements with one copy: n when written; 0 when they
 * do not all fit, in which case all n are counted as dropped. Callers limit n
 * to buffer_space first. */
static inline uint64_t buffer_write(buffer_t* ring, const void* src, uint64_t n) {
    const uint64_t head = __atomic_load_n(&ring->head, __ATOMIC_RELAXED);
    const uint64_t tail = __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
    if (n > ring->capacity - (head - tail)) {
        __atomic_fetch_add(&ring->dropped, n, __ATOMIC_RELAXED);
        return 0;
    }
    if (n) {
        memcpy((uint8_t*)ring->base + (head & ring->mask) * ring->elem_size, src,
               (size_t)(n * ring->elem_size));
        __atomic_store_n(&ring->head, head + n, __ATOMIC_RELEASE);
    }
    return n;
}

/* Consumer, copy out: takes everything readable when n is 0 or at least the
 * readable count, else n; never more than dst_cap. One copy; returns the
 * number of elements taken. */
static inline uint64_t buffer_read(buffer_t* ring, void* dst, uint64_t n, uint64_t dst_cap) {
    const uint64_t tail = __atomic_load_n(&ring->tail, __ATOMIC_RELAXED);
    const uint64_t head = __atomic_load_n(&ring->head, __ATOMIC_ACQUIRE);
    const uint64_t a = head - tail;
    uint64_t m = (n == 0 || n >= a) ? a : n;
    if (m > dst_cap)
        m = dst_cap;
    if (m) {
        memcpy(dst, (const uint8_t*)ring->base + (tail & ring->mask) * ring->elem_size,
               (size_t)(m * ring->elem_size));
        __atomic_store_n(&ring->tail, tail + m, __ATOMIC_RELEASE);
    }
    return m;
}

/* Consumer, in place: the oldest readable element. The buffer_avail(ring)
 * elements from here (up to capacity) are one contiguous window. */
static inline const void* buffer_peek(const buffer_t* ring) {
    const uint64_t tail = __atomic_load_n(&ring->tail, __ATOMIC_RELAXED);
    return (const uint8_t*)ring->base + (tail & ring->mask) * ring->elem_size;
}

/* Consumer, in place: releases `n` elements (at most buffer_avail) that were
 * processed through buffer_peek. */
static inline void buffer_consume(buffer_t* ring, uint64_t n) {
    const uint64_t tail = __atomic_load_n(&ring->tail, __ATOMIC_RELAXED);
    __atomic_store_n(&ring->tail, tail + n, __ATOMIC_RELEASE);
}

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(buffer_t, base) == 0);
static_assert(offsetof(buffer_t, mask) == 8);
static_assert(offsetof(buffer_t, capacity) == 16);
static_assert(offsetof(buffer_t, elem_size) == 24);
static_assert(offsetof(buffer_t, head) == 64);
static_assert(offsetof(buffer_t, tail) == 128);
static_assert(offsetof(buffer_t, dropped) == 192);
static_assert(sizeof(buffer_t) == 256);
#endif

#endif
