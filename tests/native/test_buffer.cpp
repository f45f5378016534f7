// Mirrored ring: capacity rounding against the real page size, full and drop
// rules, one-copy reads across the wrap point, the two views, and a
// producer/consumer pair on two threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "buffer/buffer.h"

namespace {

uint64_t page_size() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

// Lines of this process's memory map naming the ring's memory file.
std::vector<std::string> ring_mappings() {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> out;
    for (std::string line; std::getline(maps, line);)
        if (line.find("memfd:ov_shm") != std::string::npos)
            out.push_back(line);
    return out;
}

size_t open_fds() {
    size_t n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        n += fcntl(fd, F_GETFD) != -1;
    return n;
}

} // namespace

TEST(Buffer, CapacityIsPowerOfTwoOfAtLeastOnePage) {
    const uint64_t page = page_size();
    auto expect = [&](uint64_t req, uint64_t es) {
        uint64_t c = 1;
        while (c < req)
            c <<= 1;
        while (c * es < page)
            c <<= 1;
        return c;
    };
    const struct { uint64_t req; size_t es; } cases[] = {
        {1, 16}, {1, 8}, {0, 16}, {1000, 8}, {1000, 16}, {4096, 16}, {4097, 16}, {1u << 20, 8}, {3, 4096},
    };
    for (const auto& c : cases) {
        buffer_t* r = buffer_create(c.req, c.es);
        ASSERT_NE(r, nullptr) << c.req << " x " << c.es;
        EXPECT_EQ(r->capacity, expect(c.req, c.es)) << c.req << " x " << c.es;
        EXPECT_EQ(r->mask, r->capacity - 1);
        EXPECT_EQ(r->capacity * c.es % page, 0u);
        EXPECT_EQ(buffer_avail(r), 0u);
        EXPECT_EQ(buffer_space(r), r->capacity);
        buffer_destroy(r);
    }
    if (page == 4096) {
        buffer_t* r = buffer_create(1, 16);
        EXPECT_EQ(r->capacity, 256u);
        buffer_destroy(r);
    }
}

TEST(Buffer, RefusedSizesLeaveNothingBehind) {
    const size_t fds = open_fds();
    const struct { uint64_t req; size_t es; } cases[] = {
        {(1ull << 63) + 1, 16}, // rounding needs a 64th doubling
        {1ull << 62, 16},       // bytes overflow 64 bits
        {1ull << 40, 1ull << 30}, // far beyond any address space
        {1, 0},
        {1, 24},                // not a whole number of pages
    };
    for (const auto& c : cases)
        EXPECT_EQ(buffer_create(c.req, c.es), nullptr) << c.req << " x " << c.es;
    EXPECT_TRUE(ring_mappings().empty());
    EXPECT_EQ(open_fds(), fds);
    buffer_destroy(nullptr);
}

TEST(Buffer, TwoAdjacentViewsOfOneMemoryFile) {
    const size_t fds = open_fds();
    buffer_t* r = buffer_create(1, 8);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(open_fds(), fds) << "the memory file's descriptor is closed after mapping";
    const auto maps = ring_mappings();
    ASSERT_EQ(maps.size(), 2u);
    const uint64_t bytes = r->capacity * 8;
    const uintptr_t lo = reinterpret_cast<uintptr_t>(r->base);
    EXPECT_EQ(std::stoull(maps[0].substr(0, maps[0].find('-')), nullptr, 16), lo);
    EXPECT_EQ(std::stoull(maps[1].substr(0, maps[1].find('-')), nullptr, 16), lo + bytes);

    // A write through either view is seen through the other at the same slot.
    auto* first = static_cast<uint64_t*>(r->base);
    auto* second = first + r->capacity;
    for (uint64_t i = 0; i < r->capacity; ++i)
        second[i] = 0xA5A5000000000000ull + i;
    for (uint64_t i = 0; i < r->capacity; ++i)
        ASSERT_EQ(first[i], 0xA5A5000000000000ull + i);
    first[7] = 42;
    EXPECT_EQ(second[7], 42u);
    buffer_destroy(r);
    EXPECT_TRUE(ring_mappings().empty());
}

TEST(Buffer, FullRingDropsWithoutOverwriting) {
    buffer_t* r = buffer_create(1, 16);
    ASSERT_NE(r, nullptr);
    const uint64_t cap = r->capacity;
    uint8_t elem[16] = {};
    for (uint64_t i = 0; i < cap; ++i) {
        elem[0] = static_cast<uint8_t>(i);
        ASSERT_EQ(buffer_push(r, elem), 1);
    }
    EXPECT_EQ(buffer_avail(r), cap);
    EXPECT_EQ(buffer_space(r), 0u);
    elem[0] = 0xEE;
    EXPECT_EQ(buffer_push(r, elem), 0);
    EXPECT_EQ(r->head, cap);
    EXPECT_EQ(buffer_dropped(r), 1u);
    EXPECT_EQ(static_cast<const uint8_t*>(buffer_peek(r))[0], 0u) << "the oldest element is intact";

    // A run that does not fit is refused whole and counted whole.
    uint8_t out[16 * 4];
    EXPECT_EQ(buffer_read(r, out, 3, 4), 3u);
    std::vector<uint8_t> run(16 * 5, 1);
    EXPECT_EQ(buffer_write(r, run.data(), 5), 0u);
    EXPECT_EQ(buffer_dropped(r), 6u);
    EXPECT_EQ(buffer_write(r, run.data(), 3), 3u);
    EXPECT_EQ(buffer_space(r), 0u);
    buffer_destroy(r);
}

TEST(Buffer, ReadsAcrossTheWrapAreOneCopy) {
    buffer_t* r = buffer_create(1, 8);
    ASSERT_NE(r, nullptr);
    const uint64_t cap = r->capacity;
    std::vector<uint64_t> tmp(cap);
    // Move both indices to slot capacity - 3.
    for (uint64_t i = 0; i < cap - 3; ++i)
        buffer_push(r, &i);
    ASSERT_EQ(buffer_read(r, tmp.data(), 0, cap), cap - 3);

    std::vector<uint64_t> in(10);
    for (uint64_t i = 0; i < 10; ++i)
        in[i] = 1000 + i;
    ASSERT_EQ(buffer_write(r, in.data(), 10), 10u); // itself crosses the wrap point

    // The in-place window is contiguous across the wrap.
    const auto* win = static_cast<const uint64_t*>(buffer_peek(r));
    EXPECT_EQ(win, static_cast<const uint64_t*>(r->base) + (cap - 3));
    for (uint64_t i = 0; i < 10; ++i)
        EXPECT_EQ(win[i], 1000 + i);
    // ... and lands at the wrapped slots of the first view.
    EXPECT_EQ(static_cast<const uint64_t*>(r->base)[0], 1003u);

    uint64_t out[10] = {};
    EXPECT_EQ(buffer_read(r, out, 10, 10), 10u);
    for (uint64_t i = 0; i < 10; ++i)
        EXPECT_EQ(out[i], 1000 + i);
    EXPECT_EQ(r->tail, cap + 7);
    buffer_destroy(r);
}

TEST(Buffer, ReadCountRules) {
    buffer_t* r = buffer_create(1, 8);
    ASSERT_NE(r, nullptr);
    for (uint64_t i = 0; i < 25; ++i)
        buffer_push(r, &i);
    uint64_t out[64];
    const struct { uint64_t n, cap, got, left; } steps[] = {
        {0, 10, 10, 15},  // n 0 means everything, limited by the destination
        {3, 10, 3, 12},
        {100, 64, 12, 0}, // n beyond what is there takes what is there
        {0, 64, 0, 0},
    };
    uint64_t next = 0;
    for (const auto& s : steps) {
        EXPECT_EQ(buffer_read(r, out, s.n, s.cap), s.got);
        for (uint64_t i = 0; i < s.got; ++i)
            EXPECT_EQ(out[i], next++);
        EXPECT_EQ(buffer_avail(r), s.left);
    }
    buffer_destroy(r);
}

TEST(Buffer, ProducerAndConsumerThreadsLoseNothingUnaccounted) {
    buffer_t* r = buffer_create(1024, 8);
    ASSERT_NE(r, nullptr);
    constexpr uint64_t kTotal = 2000000;
    uint64_t written = 0;
    std::thread producer([&] {
        uint64_t run[7];
        for (uint64_t i = 0; i < kTotal;) {
            if (i % 3 == 0) { // single elements and runs, interleaved
                written += static_cast<uint64_t>(buffer_push(r, &i));
                ++i;
            } else {
                const uint64_t n = std::min<uint64_t>(7, kTotal - i);
                for (uint64_t k = 0; k < n; ++k)
                    run[k] = i + k;
                written += buffer_write(r, run, n);
                i += n;
            }
        }
    });
    // Values arrive strictly increasing; gaps are exactly the drops.
    std::vector<uint64_t> buf(300);
    uint64_t got = 0, last = 0;
    bool first = true, ordered = true;
    for (;;) {
        const uint64_t m = buffer_read(r, buf.data(), 0, buf.size());
        for (uint64_t k = 0; k < m; ++k) {
            ordered &= first || buf[k] > last;
            first = false;
            last = buf[k];
        }
        got += m;
        if (m == 0 && last + 1 >= kTotal)
            break;
        if (m == 0 && got + buffer_dropped(r) == kTotal)
            break;
    }
    producer.join();
    got += buffer_read(r, buf.data(), 0, buf.size());
    EXPECT_TRUE(ordered);
    EXPECT_EQ(got, written);
    EXPECT_EQ(got + buffer_dropped(r), kTotal);
    buffer_destroy(r);
}
