// Heap allocation counting and failure injection for the native tests that hold
// a core to "no allocation in a block run" or walk creation through allocation
// failures. Replaces malloc, calloc, realloc and free for the whole test program,
// so include it in one source of a test program only. Only on glibc and not under
// a sanitizer, which owns the allocator there: OV_TEST_COUNT_ALLOCS says whether
// the hooks are in.
//
// g_allocs counts allocation calls, g_live the blocks held; g_fail_in > 0 makes
// the g_fail_in-th allocation from now fail.
#pragma once

#include <atomic>
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define OV_TEST_SANITIZED 1
#endif
#endif
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !defined(OV_TEST_SANITIZED)
#define OV_TEST_COUNT_ALLOCS 1
static std::atomic<long> g_allocs{0}, g_live{0}, g_fail_in{0};
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
static bool injected_failure() {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return g_fail_in.load(std::memory_order_relaxed) > 0 && g_fail_in.fetch_sub(1) == 1;
}
void* malloc(size_t n) {
    if (injected_failure())
        return nullptr;
    void* p = __libc_malloc(n);
    if (p)
        g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void* calloc(size_t n, size_t s) {
    if (injected_failure())
        return nullptr;
    void* p = __libc_calloc(n, s);
    if (p)
        g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void* realloc(void* q, size_t n) {
    if (injected_failure())
        return nullptr;
    void* p = __libc_realloc(q, n);
    if (p && !q)
        g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void free(void* p) {
    if (p)
        g_live.fetch_sub(1, std::memory_order_relaxed);
    __libc_free(p);
}
}
#endif
