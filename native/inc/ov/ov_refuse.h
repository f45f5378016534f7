/* Why a core refused. A creation that refuses an argument returns null, and a configuration or
 * operation that refuses one returns a status, as their C API says; beside that result the core
 * records which argument it refused and the limit it broke ("rbw must be > 0"), so that a caller
 * with a user to tell (the Python modules) can say more than "returned NULL". The text is kept
 * per thread until the next refusal or until a caller clears it; running out of memory records
 * nothing, so a null with no text is an allocation that failed. */
#ifndef OV_REFUSE_H
#define OV_REFUSE_H

#ifdef __cplusplus
#include <cstdarg>
#include <cstdio>

namespace ov {

namespace detail {
inline char* refusal_text() {
    thread_local char text[256];
    return text;
}
}  // namespace detail

// Converts to a null pointer of any type, so a create can write `return ov::refuse(...);`.
struct Refused {
    template <class T>
    operator T*() const {
        return nullptr;
    }
};

// Records why from a va_list, for a core's own printf-style refusal helper.
[[gnu::format(printf, 1, 0)]] inline void vrefuse(const char* fmt, va_list ap) {
    std::vsnprintf(detail::refusal_text(), 256, fmt, ap);
}

// Records why (printf-style; cut to 255 bytes) and gives null.
[[gnu::format(printf, 1, 2)]] inline Refused refuse(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vrefuse(fmt, ap);
    va_end(ap);
    return {};
}

// Records why and gives `status`, for calls that return one.
[[gnu::format(printf, 2, 3)]] inline int refuse_status(int status, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(detail::refusal_text(), 256, fmt, ap);
    va_end(ap);
    return status;
}

// The last refusal recorded on this thread since it was cleared; "" when none.
inline const char* refusal() { return detail::refusal_text(); }

// Forgets the last refusal: done before a call whose failure will be reported, so an older
// refusal nobody reported is never taken for the reason of this one.
inline void clear_refusal() { detail::refusal_text()[0] = '\0'; }

}  // namespace ov

#endif

#endif
