// Why a core refused: a refusal records the argument and its limit beside the null or the status,
// per thread; running out of memory records nothing, so a null without a reason is an
// allocation that failed (the Python modules raise a plain MemoryError only then).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "alloc_hooks.h"
#include "acquire/carrier_acq.h"
#include "codes/rs_codec_core.h"
#include "measure/measure_core.h"
#include "mpskrx/mpsk_receiver_core.h"
#include "ov/ov_refuse.h"
#include "ov_tlm/ov_tlm_core.h"
#include "psd/psd_core.h"
#include "ratesync/ratesync_core.h"
#include "specan/specan_core.h"

TEST(Refusal, RecordsWhyBesideTheResult) {
    ov::clear_refusal();
    EXPECT_STREQ(ov::refusal(), "");
    int* p = ov::refuse("n must be >= %d", 2);
    EXPECT_EQ(p, nullptr);
    EXPECT_STREQ(ov::refusal(), "n must be >= 2");
    EXPECT_EQ(ov::refuse_status(-4, "decim must be >= 1"), -4);
    EXPECT_STREQ(ov::refusal(), "decim must be >= 1");
    // A long text is cut, never written past its buffer.
    const std::string long_name(600, 'x');
    ov::refuse("%s", long_name.c_str());
    EXPECT_EQ(std::strlen(ov::refusal()), 255u);
    ov::clear_refusal();
    EXPECT_STREQ(ov::refusal(), "");
}

TEST(Refusal, IsPerThread) {
    ov::refuse("this thread's");
    std::string seen;
    std::thread t([&] {
        seen = ov::refusal();
        ov::refuse("the other thread's");
    });
    t.join();
    EXPECT_EQ(seen, "");
    EXPECT_STREQ(ov::refusal(), "this thread's");
}

TEST(Refusal, CoresNameTheArgument) {
    const struct {
        std::function<bool()> refused;  // true when the call gave null (or a status)
        const char* why;
    } cases[] = {
        {[] { return !specan_create(0, 1, 1, 1e6, 1e5, 0.0, 0, 0, 0, 1.0); }, "rbw must be finite and > 0"},
        {[] { return !psd_create(1, 1.0, PSD_WINDOW_HANN, 0.0f, 1, 1.0, 0, ACC_TRACE_MEAN, 0.1); }, "n must be >= 2"},
        {[] { return !ratesync_create(1, 8, 3, 64, 0, 8.0, 0.35, 0.01, 0.7); }, "m must be even, 2 to 8"},
        {[] { return !rs_codec_create(32, 8, 28, 1, 1); }, "field_poly must be odd and under 2**symbol_bits (256)"},
        {[] { return !ov_tlm_create(100); }, "ring_records 100 is not a power of two"},
        {[] { return !tonemeas_create(1, 8, 0, 0, 1.0, 1.0, 0.0); }, "n must be 2 to 2**29"},
    };
    for (const auto& c : cases) {
        ov::clear_refusal();
        EXPECT_TRUE(c.refused());
        EXPECT_STREQ(ov::refusal(), c.why);
    }
}

#if OV_TEST_COUNT_ALLOCS
// Every allocation of a valid creation fails in turn: each null it gives says nothing, and the
// reason an earlier refusal left is not taken for one (it is cleared before the call, as the
// bindings do).
TEST(Refusal, RunningOutOfMemoryRecordsNothing) {
    const struct {
        const char* what;
        std::function<void*()> make;
        std::function<void(void*)> destroy;
    } cases[] = {
        {"specan", [] { return static_cast<void*>(specan_create(0, 1, 2, 1e6, 1e5, 500.0, 0, 0, 0, 1.0)); },
         [](void* p) { specan_destroy(static_cast<specan_t*>(p)); }},
        {"mpsk receiver",
         [] {
             return static_cast<void*>(
                 mpsk_receiver_create(4, 0, 1, 8, 0, 0, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.0, 0.0, 1));
         },
         [](void* p) { mpsk_receiver_destroy(static_cast<mpsk_receiver_t*>(p)); }},
        {"carrier acquisition",
         [] {
             return static_cast<void*>(carrier_acq_create(4, PSD_WINDOW_HANN, nullptr, 0, 1, 1000, 1e6, 1.25e5, 0.0,
                                                          0.0f, 1e-3, 0.9, 2.0));
         },
         [](void* p) { carrier_acq_destroy(static_cast<carrier_acq_t*>(p)); }},
        {"tone measurement", [] { return static_cast<void*>(tonemeas_create(1024, 8, 0, 0, 1.0, 1.0, 0.0)); },
         [](void* p) { tonemeas_destroy(static_cast<tonemeas_t*>(p)); }},
    };
    for (const auto& c : cases) {
        bool made = false;
        for (long fail = 1; fail < 10000 && !made; ++fail) {
            ov::clear_refusal();
            g_fail_in = fail;
            void* p = c.make();
            g_fail_in = 0;
            if (p) {
                made = true;
                c.destroy(p);
            } else {
                EXPECT_STREQ(ov::refusal(), "") << c.what << ", allocation " << fail << " failing";
            }
        }
        EXPECT_TRUE(made) << c.what;
    }
}
#endif
