// The reason a scene or a source is refused: one line of text for the user,
// naming where (segment and source) and what (the key or option, its value
// and the rule it breaks). The first reason given sticks; later ones are
// consequences of it.
#ifndef WFM_WHY_H
#define WFM_WHY_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct WfmWhy {
    char* out;   // may be NULL: only the fact of a refusal is kept
    size_t cap;  // bytes at out, NUL included
    const char* where = ""; // "segment 2, source 1: " or ""
    bool said = false;

    WfmWhy(char* o, size_t c) : out(o), cap(c) {
        if (out && cap)
            out[0] = '\0';
    }

    // Always false, so that a refusal reads `return why.say(...)`.
    bool say(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (said)
            return false;
        said = true;
        if (!out || cap == 0)
            return false;
        const int n = std::snprintf(out, cap, "%s", where);
        if (n >= 0 && static_cast<size_t>(n) < cap) {
            va_list ap;
            va_start(ap, fmt);
            std::vsnprintf(out + n, cap - static_cast<size_t>(n), fmt, ap);
            va_end(ap);
        }
        return false;
    }
};

// A text from the input as it may appear in a one-line reason: control
// characters become '?' and a long text is cut ("...").
inline const char* wfm_why_quote(char (&buf)[48], const char* text) {
    size_t k = 0;
    for (; text[k] && k + 1 < sizeof buf; ++k) {
        const unsigned char ch = static_cast<unsigned char>(text[k]);
        buf[k] = (ch < 0x20 || ch == 0x7F) ? '?' : text[k];
    }
    buf[k] = '\0';
    if (text[k] && k >= 3)
        buf[k - 1] = buf[k - 2] = buf[k - 3] = '.';
    return buf;
}

// "segment N: " or "segment N, source I: " (both counted from 1) into buf.
inline const char* wfm_why_place(char (&buf)[64], uint64_t segment, uint64_t source, bool name_source) {
    if (name_source)
        std::snprintf(buf, sizeof buf, "segment %llu, source %llu: ",
                      static_cast<unsigned long long>(segment + 1), static_cast<unsigned long long>(source + 1));
    else
        std::snprintf(buf, sizeof buf, "segment %llu: ", static_cast<unsigned long long>(segment + 1));
    return buf;
}

#endif
