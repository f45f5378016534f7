// Telemetry captures: open refusals and sizing, lossless file and memory
// captures under a producer thread, holes, failing files, the sidecar's exact
// bytes, growth for late probes, and close idempotence.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ov_tlm/ov_tlm_capture.h"

namespace fs = std::filesystem;

namespace {

// Creates a fresh directory under /tmp through mkdtemp, which fills in the XXXXXX of the template
// in place. The result is copied into path before the array goes out of scope. The destructor
// removes the whole tree, sidecar files included.
struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/ov_tlm_capture_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    // Joins a name onto the directory and returns it as a string, so dir / "rec" can be handed on
    // through c_str().
    std::string operator/(const char* name) const { return (path / name).string(); }
    fs::path path;
};

// Most tests pass 1 record, so opening a capture must grow the ring; RingIsGrownForOneBlock and
// BacklogAndLateProbesAreKept then measure that growth through ov_tlm_capacity.
struct Ctx {
    explicit Ctx(uint64_t records = 1024) : p(ov_tlm_create(records)) {}
    ~Ctx() { ov_tlm_destroy(p); }
    ov_tlm* p;
};

// Reads a whole file in binary. A sidecar that was never written reads as an empty string, so the
// find checks on it then fail instead of crashing.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The record that event `i` of probe `id` produces in the pipeline below.
ov_tlm_record_t expected(uint64_t block_start, uint64_t i, int id) {
    // Value-initialising zeroes every field, flags included, and check_records compares whole
    // records with memcmp, so captured flags must be 0 too. Example: block_start 4096, i 4097, id
    // 2 gives n 4096, value 2050.5f, probe 2.
    ov_tlm_record_t r{};
    r.n = block_start;
    r.value = static_cast<float>(static_cast<double>(i) * 0.5 + id);
    r.probe = static_cast<uint16_t>(id);
    return r;
}

// A pipeline: blocks of `block` samples, set_now at the top of each, every
// probe emitting once per sample.
void run_blocks(ov_tlm* t, uint64_t blocks, uint64_t block, int n_probes, uint64_t first = 0) {
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint64_t start = first + b * block;
        // Every record emitted in this block is expected to carry the block's first sample index
        // as n, not its own sample; expected() mirrors that through block_start.
        ov_tlm_set_now(t, start);
        for (uint64_t s = 0; s < block; ++s)
            for (int id = 0; id < n_probes; ++id)
                ov_tlm_emit(t, id, static_cast<double>(start + s) * 0.5 + id);
    }
}

// Checks records against run_blocks' output; returns the count checked.
uint64_t check_records(const ov_tlm_record_t* r, uint64_t n, uint64_t block, int n_probes, uint64_t first = 0) {
    // Records are expected sample-major, all probes for sample i before sample i+1. k counts
    // records, so the loops can stop in the middle of a sample when n is not a multiple of
    // n_probes.
    uint64_t k = 0;
    for (uint64_t i = first; k < n; ++i)
        for (int id = 0; id < n_probes && k < n; ++id, ++k) {
            // Recovers the block start from the sample index. With first 1000 and block 8, sample
            // 1013 is 13 into the run and 13 % 8 = 5, so its block began at 1008.
            const ov_tlm_record_t e = expected(i - (i - first) % block, i, id);
            if (std::memcmp(&r[k], &e, sizeof e) != 0) {
                ADD_FAILURE() << "record " << k << " differs";
                // Returning at the first mismatch makes the result equal n only when every record
                // matched, which is what callers assert.
                return k;
            }
        }
    return k;
}

} // namespace

TEST(Capture, OpenRefusals) {
    TempDir dir;
    Ctx t;
    // Opening with no registered probe is refused; the probe is added only after this check.
    EXPECT_EQ(ov_tlm_capture_open_memory(t.p, 64, nullptr), nullptr) << "no probes";
    ASSERT_EQ(ov_tlm_probe(t.p, "a", 1), 0);
    EXPECT_EQ(ov_tlm_capture_open_memory(t.p, 0, nullptr), nullptr);
    EXPECT_EQ(ov_tlm_capture_open_memory(nullptr, 64, nullptr), nullptr);
    EXPECT_EQ(ov_tlm_capture_open(t.p, 64, (dir.path / "no/such/dir/rec").c_str(), nullptr), nullptr);
    // Half of UINT64_MAX samples per block cannot be sized without overflowing, so open must
    // refuse rather than wrap.
    EXPECT_EQ(ov_tlm_capture_open_memory(t.p, UINT64_MAX / 2, nullptr), nullptr) << "bound overflows";
    // None of the refused opens may leave a hook installed on the context.
    EXPECT_EQ(t.p->hook, nullptr);

    ov_tlm_capture* a = ov_tlm_capture_open_memory(t.p, 64, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ov_tlm_capture_context(a), t.p);
    // Only one capture may be attached to a context at a time, so a file capture is refused while
    // the memory one is open.
    EXPECT_EQ(ov_tlm_capture_open(t.p, 64, (dir / "rec").c_str(), nullptr), nullptr) << "already attached";
    EXPECT_EQ(ov_tlm_capture_close(a), 0);
    // Close detaches both the hook and its context pointer, which is what lets the open of b
    // succeed afterwards.
    EXPECT_EQ(t.p->hook, nullptr);
    EXPECT_EQ(t.p->hook_ctx, nullptr);
    EXPECT_EQ(ov_tlm_capture_block(a), OV_ERR_INVALID) << "closed";
    ov_tlm_capture* b = ov_tlm_capture_open(t.p, 64, (dir / "rec").c_str(), nullptr);
    EXPECT_NE(b, nullptr) << "a new capture after the previous one closed";
    EXPECT_EQ(ov_tlm_capture_destroy(b), 0);
    // A closed capture stays a live object until destroy, and destroy after a clean close returns
    // 0. Destroy of null is accepted, while close and block of null are not.
    EXPECT_EQ(ov_tlm_capture_destroy(a), 0);
    EXPECT_EQ(ov_tlm_capture_destroy(nullptr), 0);
    EXPECT_EQ(ov_tlm_capture_close(nullptr), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_capture_block(nullptr), OV_ERR_INVALID);
}

TEST(Capture, RingIsGrownForOneBlock) {
    Ctx t(1);
    ov_tlm_probe(t.p, "a", 1);
    ov_tlm_probe(t.p, "b", 1);
    // Two probes times a 1000-sample block need 2000 ring slots. Starting from a 1-record ring,
    // open must grow it to at least 2048.
    ov_tlm_capture* c = ov_tlm_capture_open_memory(t.p, 1000, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_GE(ov_tlm_capacity(t.p), 2048u);
    ov_tlm_capture_destroy(c);
}

TEST(Capture, ProducerThreadToFileIsLosslessBitForBit) {
    TempDir dir;
    const std::string path = dir / "tlm.rec";
    Ctx t(1);
    constexpr int kProbes = 3;
    // 1700 blocks of 4096 samples for 3 probes give exactly 20,889,600 records.
    constexpr uint64_t kBlock = 4096, kBlocks = 1700; // about 21 million records
    for (int id = 0; id < kProbes; ++id)
        ASSERT_EQ(ov_tlm_probe(t.p, std::string(1, static_cast<char>('a' + id)).c_str(), 1), id);

    // The sentinel 99 makes a failed open inside the thread fail the ASSERT below, because the
    // thread then returns without setting verdict.
    int verdict = 99;
    uint64_t count = 0;
    // Open, emission, close and destroy all run on the producer thread. The main thread reads
    // verdict, count and the files only after join, which orders those reads after the thread's
    // writes.
    std::thread producer([&] {
        ov_tlm_capture* c = ov_tlm_capture_open(t.p, kBlock, path.c_str(), nullptr);
        if (!c)
            return;
        run_blocks(t.p, kBlocks, kBlock, kProbes);
        verdict = ov_tlm_capture_close(c);
        // Count is read after close but before destroy, while the closed capture still answers
        // queries.
        count = ov_tlm_capture_count(c);
        ov_tlm_capture_destroy(c);
    });
    producer.join();
    const uint64_t total = kBlocks * kBlock * kProbes;
    ASSERT_EQ(verdict, 0);
    EXPECT_EQ(count, total);
    ASSERT_EQ(fs::file_size(path), total * sizeof(ov_tlm_record_t));

    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // One chunk holds exactly one block across all probes (4096 × 3 records), so chunk b starts at
    // sample b × 4096 and that is passed as first.
    std::vector<ov_tlm_record_t> chunk(kBlock * kProbes);
    uint64_t checked = 0;
    for (uint64_t b = 0; b < kBlocks; ++b) {
        ASSERT_EQ(std::fread(chunk.data(), sizeof(ov_tlm_record_t), chunk.size(), f), chunk.size());
        const uint64_t ok = check_records(chunk.data(), chunk.size(), kBlock, kProbes, b * kBlock);
        ASSERT_EQ(ok, chunk.size()) << "block " << b;
        checked += ok;
    }
    std::fclose(f);
    EXPECT_EQ(checked, total);

    const std::string meta = slurp(path + "-meta");
    // The sidecar lives at path plus "-meta". These finds pin key, value and the trailing
    // comma-newline, so any change in number formatting breaks them.
    EXPECT_NE(meta.find("\"records\": " + std::to_string(total) + ",\n"), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"dropped\": 0,\n"), std::string::npos);
    EXPECT_NE(meta.find("\"block_samples\": 4096,\n"), std::string::npos);
}

TEST(Capture, MemoryCaptureKeepsEveryRecordAndReadsWithoutConsuming) {
    Ctx t(1);
    ov_tlm_probe(t.p, "x", 1);
    ov_tlm_probe(t.p, "y", 1);
    ov_tlm_capture* c = ov_tlm_capture_open_memory(t.p, 100, nullptr);
    ASSERT_NE(c, nullptr);
    // A fresh memory capture exposes no record array before anything has been captured.
    EXPECT_EQ(ov_tlm_capture_records(c), nullptr);
    run_blocks(t.p, 250, 100, 2);
    // Only records handed out of the staging buffers are visible before close.
    const uint64_t early = ov_tlm_capture_read_max_out(c);
    EXPECT_GT(early, 0u);
    EXPECT_LT(early, ov_tlm_capture_count(c));
    // Close hands over every staged record. Afterwards read_max_out and count both equal 50,000,
    // that is 250 blocks × 100 samples × 2 probes.
    EXPECT_EQ(ov_tlm_capture_close(c), 0);
    EXPECT_EQ(ov_tlm_capture_dropped(c), 0u);
    const uint64_t total = 250 * 100 * 2;
    EXPECT_EQ(ov_tlm_capture_count(c), total);
    ASSERT_EQ(ov_tlm_capture_read_max_out(c), total);
    EXPECT_EQ(check_records(ov_tlm_capture_records(c), total, 100, 2), total);

    std::vector<ov_tlm_record_t> out(total + 5);
    // The second argument limits how many records are read, with 0 meaning no limit, and cap
    // bounds the count as well. So 0 with cap 10 gives 10, 7 with room for total + 5 gives 7, and
    // 0 with that room gives total.
    EXPECT_EQ(ov_tlm_capture_read(c, 0, out.data(), 10), 10u);
    EXPECT_EQ(ov_tlm_capture_read(c, 7, out.data(), out.size()), 7u);
    EXPECT_EQ(ov_tlm_capture_read(c, 0, out.data(), out.size()), total) << "nothing consumed";
    EXPECT_EQ(std::memcmp(out.data(), ov_tlm_capture_records(c), total * sizeof(ov_tlm_record_t)), 0);
    // A null destination reads nothing and returns 0.
    EXPECT_EQ(ov_tlm_capture_read(c, 0, nullptr, 10), 0u);
    EXPECT_EQ(ov_tlm_capture_destroy(c), 0);
}

TEST(Capture, OverlongBlockIsAHoleAndCloseIsIdempotent) {
    TempDir dir;
    const std::string path = dir / "hole.rec";
    Ctx t(1);
    ov_tlm_probe(t.p, "p", 1);
    // Drops before the capture are not the capture's.
    for (uint64_t i = 0; i < 2 * ov_tlm_capacity(t.p); ++i)
        ov_tlm_emit(t.p, 0, 1.0);
    // Overflowing the ring before opening counts drops on the context, and those must not appear
    // in the capture's own dropped count.
    const uint64_t before = ov_tlm_dropped(t.p);
    ASSERT_GT(before, 0u);
    std::vector<ov_tlm_record_t> sink(ov_tlm_capacity(t.p));
    // Draining here empties the ring, so the capture starts with no backlog left over from the
    // flood.
    ov_tlm_read(t.p, 0, sink.data(), sink.size());

    ov_tlm_capture* c = ov_tlm_capture_open(t.p, 8, path.c_str(), nullptr);
    ASSERT_NE(c, nullptr);
    // Capacity is read after open, since open may grow the ring.
    const uint64_t cap = ov_tlm_capacity(t.p);
    ov_tlm_set_now(t.p, 0);
    for (uint64_t i = 0; i < cap + 37; ++i) // one block far longer than declared
        ov_tlm_emit(t.p, 0, 2.0);
    // The boundary at sample 8 ends the overlong block. The capture has kept cap records, and the
    // other 37 did not fit.
    ov_tlm_set_now(t.p, 8);
    EXPECT_EQ(ov_tlm_capture_dropped(c), 0u) << "known only at close";
    // A block that overflowed the ring makes close report OV_ERR_INVALID. The kept records are
    // still written, and the sidecar records 37 drops.
    EXPECT_EQ(ov_tlm_capture_close(c), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_capture_dropped(c), 37u);
    EXPECT_EQ(ov_tlm_capture_count(c), cap);
    EXPECT_EQ(fs::file_size(path), cap * sizeof(ov_tlm_record_t));
    EXPECT_NE(slurp(path + "-meta").find("\"dropped\": 37,\n"), std::string::npos);

    fs::remove(path);
    fs::remove(path + "-meta");
    // The files are removed first so that any rewrite by a second close would show. That close
    // returns the same error and writes nothing, and destroy reports the error as well.
    EXPECT_EQ(ov_tlm_capture_close(c), OV_ERR_INVALID);
    EXPECT_FALSE(fs::exists(path + "-meta")) << "a second close touches nothing";
    EXPECT_EQ(ov_tlm_capture_destroy(c), OV_ERR_INVALID);
}

TEST(Capture, FailingRecordFileIsReportedAndStillDescribed) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    const std::string path = dir / "full.rec";
    // Every write to /dev/full fails, so the record file behind this symlink can never be written,
    // yet open still succeeds.
    fs::create_symlink("/dev/full", path);
    Ctx t(1);
    ov_tlm_probe(t.p, "p", 1);
    ov_tlm_capture* c = ov_tlm_capture_open(t.p, 512, path.c_str(), nullptr);
    ASSERT_NE(c, nullptr);
    run_blocks(t.p, 200, 512, 1);
    // The write failure surfaces as OV_ERR_SEND at close and remains the answer for later closes.
    EXPECT_EQ(ov_tlm_capture_close(c), OV_ERR_SEND);
    EXPECT_EQ(ov_tlm_capture_close(c), OV_ERR_SEND);
    // The sidecar is a separate regular file in the temp directory, so it is still written
    // although the records were not.
    EXPECT_NE(slurp(path + "-meta").find("\"records\": "), std::string::npos);
    // The hook is detached even when close fails.
    EXPECT_EQ(t.p->hook, nullptr);
    ov_tlm_capture_destroy(c);
}

TEST(Capture, SidecarBytes) {
    TempDir dir;
    const std::string path = dir / "s.rec";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string dtype =
        "  \"dtype\": [[\"n\", \"<u8\"], [\"value\", \"<f4\"], [\"probe\", \"<u2\"], [\"flags\", \"<u2\"]],\n";
    // An edit that changes the literal's length fails here, before the sidecar comparison.
    ASSERT_EQ(dtype.size(), 81u);
    // Each case sets whether a clock is passed, its rate and its tracked flag, plus the lines
    // expected between block_samples and dtype. No clock, a zero rate or a NaN rate give no "fs";
    // epoch_real_ns appears only with tracked set and comes from t0_real_ns.
    const struct { bool clock; double fs; uint32_t tracked; std::string extra; } cases[] = {
        {false, 0, 0, ""},
        {true, 0.0, 0, ""},
        {true, nan, 0, ""}, // not a positive finite rate: no "fs"
        {true, 1e6 / 3, 0, "  \"fs\": 333333.33333333331,\n"},
        {true, 2.5e6, 1, "  \"fs\": 2500000,\n  \"epoch_real_ns\": 1700000000123456789,\n"},
        {true, 0.0, 1, "  \"epoch_real_ns\": 1700000000123456789,\n"},
    };
    for (const auto& cs : cases) {
        Ctx t(1);
        ASSERT_EQ(ov_tlm_probe(t.p, "a\"b", 1), 0);
        ASSERT_EQ(ov_tlm_probe(t.p, "c", 1), 1);
        ov_sample_clock clk{};
        clk.fs = cs.fs;
        clk.tracked = cs.tracked;
        clk.t0_real_ns = 1700000000123456789ull;
        // The same path serves every case, so each case's sidecar must replace the previous one
        // for the exact comparison to hold.
        ov_tlm_capture* c = ov_tlm_capture_open(t.p, 10, path.c_str(), cs.clock ? &clk : nullptr);
        ASSERT_NE(c, nullptr);
        run_blocks(t.p, 3, 10, 2);
        ASSERT_EQ(ov_tlm_capture_destroy(c), 0);
        // 60 records are 3 blocks of 10 samples for 2 probes. The probe named a"b must appear
        // JSON-escaped as a\"b, and capacity is whatever the ring grew to on open.
        const std::string want = "{\n  \"records\": 60,\n  \"dropped\": 0,\n  \"capacity\": " +
                                 std::to_string(ov_tlm_capacity(t.p)) + ",\n  \"block_samples\": 10,\n" + cs.extra +
                                 dtype + "  \"probes\": {\n    \"a\\\"b\": 0,\n    \"c\": 1\n  }\n}\n";
        EXPECT_EQ(slurp(path + "-meta"), want);
    }

    // Backslashes and control bytes in names.
    Ctx t(1);
    ov_tlm_probe(t.p, "x\\y", 1);
    ov_tlm_probe(t.p, "t\tn\x1f", 1);
    ov_tlm_capture* c = ov_tlm_capture_open(t.p, 10, path.c_str(), nullptr);
    ASSERT_NE(c, nullptr);
    ov_tlm_capture_destroy(c);
    EXPECT_NE(slurp(path + "-meta").find("    \"x\\\\y\": 0,\n    \"t\\u0009n\\u001f\": 1\n  }\n}\n"),
              std::string::npos);
    // With nothing emitted, the record file exists but is empty.
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(Capture, BacklogAndLateProbesAreKept) {
    Ctx t(1);
    ov_tlm_probe(t.p, "a", 1);
    // Records already waiting when the capture opens belong to it, even when
    // opening has to grow the ring.
    ov_tlm_set_now(t.p, 7);
    for (int i = 0; i < 100; ++i)
        ov_tlm_emit(t.p, 0, i);
    // Four times the current capacity forces open to grow the ring while 100 records are already
    // waiting in it.
    const uint64_t block = 4 * ov_tlm_capacity(t.p);
    ov_tlm_capture* c = ov_tlm_capture_open_memory(t.p, block, nullptr);
    ASSERT_NE(c, nullptr);
    // The grown ring must hold one full block plus the waiting backlog.
    EXPECT_GE(ov_tlm_capacity(t.p), block + 100);
    run_blocks(t.p, 3, block, 1, 1000);
    // Probes registered mid-run: the next boundary grows the ring for them,
    // so full blocks of three probes still fit.
    ASSERT_EQ(ov_tlm_probe(t.p, "b", 1), 1);
    ASSERT_EQ(ov_tlm_probe(t.p, "c", 1), 2);
    // set_now at this sample is the next block boundary, where the ring is grown for three probes
    // per sample.
    const uint64_t start = 1000 + 3 * block;
    ov_tlm_set_now(t.p, start);
    EXPECT_GE(ov_tlm_capacity(t.p), 3 * block);
    run_blocks(t.p, 20, block, 3, start);
    EXPECT_EQ(ov_tlm_capture_close(c), 0);
    const ov_tlm_record_t* r = ov_tlm_capture_records(c);
    // 100 backlog records, then 3 blocks with 1 probe, then 20 blocks with 3 probes.
    ASSERT_EQ(ov_tlm_capture_count(c), 100 + 3 * block + 20 * block * 3);
    for (int i = 0; i < 100; ++i) {
        // Backlog records keep the n set before open, 7, and the values 0 to 99 they were emitted
        // with.
        ASSERT_EQ(r[i].n, 7u);
        ASSERT_EQ(r[i].value, static_cast<float>(i));
    }
    EXPECT_EQ(check_records(r + 100, 3 * block, block, 1, 1000), 3 * block);
    EXPECT_EQ(check_records(r + 100 + 3 * block, 20 * block * 3, block, 3, start), 20 * block * 3);
    ov_tlm_capture_destroy(c);
}
