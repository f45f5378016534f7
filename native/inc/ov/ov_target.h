/* Function multiversioning: one clone of a function per instruction set,
 * picked when the program loads. Not under the thread sanitizer, whose
 * instrumented clone resolvers would run before its runtime is set up; that
 * build takes the baseline code (same arithmetic, same bits). */
#ifndef OV_TARGET_H
#define OV_TARGET_H

#if defined(__SANITIZE_THREAD__)
#define OV_TARGET_CLONES(...)
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OV_TARGET_CLONES(...)
#endif
#endif
#ifndef OV_TARGET_CLONES
#define OV_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif

#endif
