/*
 * Formats log lines and hands them to a replaceable sink (syslog by default), or writes them to a
 * FILE. kmx_logf and kmx_logf_user format their arguments through klog::vformat, which escapes
 * every %s and %c argument so control bytes appear as \xNN. _kmx_log then drops messages below
 * g_log_level, lets build_line prepend an optional tag and timestamp, and calls the sink with a
 * syslog priority. kmx_log_init sets the threshold and opens syslog.
 */
#include "module/kmx_log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>
#include <sys/types.h>
#include <syslog.h>
#include <type_traits>

#include "module/log_sink.h"
#include "os/os.h"

// Threshold for every entry point except the stderr copy in kmx_logf_user: a message whose level
// is lower is dropped, so 0 passes every level from 0 up.
int g_log_level = 0;

namespace klog {
namespace {

void syslog_sink(int pri, const char *line) { syslog(pri, "%s", line); }

// Atomic so that set_sink may run while other threads log; each _kmx_log call loads it once.
std::atomic<Sink> s_sink{syslog_sink};

// Levels 1, 2, 3 and 5 have their own tag; every other level, 4 included, takes the default one.
const char *tag_for(int prio) {
    switch (prio) {
    case 1: return "[DEBG:";
    case 2: return "[INFO:";
    case 3: return "[NOTI:";
    case 5: return "[ERRO:";
    default: return "[NIMP:";
    }
}

// Builds tag + stamp + text into `line` (512 bytes, at most 511 characters).
size_t build_line(char (&line)[512], int prio, const char *text, bool has_prefix) {
    // Both stay empty when has_prefix is false, so the line is the bare text.
    char tag[16] = "";
    char stamp[64] = "";
    if (has_prefix) {
        struct timeval tv = kos::wall_time();
        time_t secs = tv.tv_sec;
        struct tm tmv;
        localtime_r(&secs, &tmv);
        snprintf(tag, sizeof tag, "%s", tag_for(prio));
        // The millisecond field is tv_usec / 1000, so 123456 µs prints as .123.
        snprintf(stamp, sizeof stamp, "%d-%02d-%02d %02d:%02d:%02d.%03d] ", tmv.tm_year + 1900,
                 tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                 int(tv.tv_usec / 1000));
    }
    int n = snprintf(line, sizeof line, "%s%s%s", tag, stamp, text ? text : "");
    if (n < 0) return 0;
    // snprintf returns the length it wanted, so a 600-character result is reported as 511, the
    // count actually in line; _kmx_log_to_file relies on this to keep fwrite inside the buffer.
    return size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
}

}  // namespace

// Passing null restores the syslog sink.
void set_sink(Sink sink) { s_sink.store(sink ? sink : syslog_sink); }

int syslog_priority(int level) {
    int sev;
    switch (level) {
    case 1: sev = LOG_DEBUG; break;
    case 2: sev = LOG_INFO; break;
    case 3: sev = LOG_NOTICE; break;
    case 4: sev = LOG_WARNING; break;
    case 5: sev = LOG_ERR; break;
    case 6: sev = LOG_CRIT; break;
    case 7: sev = LOG_ALERT; break;
    default: sev = LOG_EMERG; break;
    }
    // For example, 4 maps to LOG_WARNING, and 0 or anything above 7 maps to LOG_EMERG; because the
    // facility bits are set here, LOCAL0 is used instead of the LOG_USER default given to openlog.
    return sev | LOG_LOCAL0;
}

// A file refused by the os layer's readers (a FIFO, a device, a directory
// where a file was expected) is told in the log like any other failure; the
// path may come from outside.
void log_refused_file(const char *path, const char *what) {
    // The path goes through %s, so vformat escapes any control bytes it carries.
    kmx_logf(5, "%s refused: it is %s, not a regular file\n", path, what);
}

// Installed as this file is linked: every program that logs through here.
const bool s_refusals_logged = (kos::set_refused_file_reporter(log_refused_file), true);

}  // namespace klog

extern "C" void kmx_log_init(int default_level, const char *ident) {
    g_log_level = default_level;
    openlog(ident, LOG_PID, LOG_USER);
}

extern "C" void _kmx_log(int prio, char *text, bool has_prefix) {
    // The threshold is checked before any formatting work is done.
    if (prio < g_log_level) return;
    char line[512];
    klog::build_line(line, prio, text, has_prefix);
    klog::s_sink.load()(klog::syslog_priority(prio), line);
}

extern "C" void _kmx_log_to_file(FILE *fp, int prio, char *text, bool has_prefix) {
    if (!fp || prio < g_log_level) return;
    char line[512];
    size_t n = klog::build_line(line, prio, text, has_prefix);
    // No newline is added, so the text must carry its own.
    fwrite(line, 1, n, fp);
}

extern "C" void kmx_logf(int level, const char *fmt, ...) {
    if (level < g_log_level) return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    // Text longer than 255 characters is cut to fit buf.
    klog::vformat(buf, sizeof buf, fmt, ap);
    va_end(ap);
    _kmx_log(level, buf, false);
}

// Each source byte becomes 1, 2 or 4 characters. The loop stops before a piece that would leave no
// room for the NUL, and never splits a piece. For example, cap 4 with "a" and byte 0x01 gives "a":
// the four-character \x01 piece would need n + k = 5.
extern "C" size_t kmx_log_escape(char *dst, size_t cap, const char *src, size_t len) {
    if (!dst || cap == 0) return 0;
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;
    for (size_t i = 0; src && i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(src[i]);
        char piece[4];
        size_t k = 0;
        if (c == '\\') {
            piece[k++] = '\\';
            piece[k++] = '\\';
        } else if (c >= 0x20 && c < 0x7f) {
            piece[k++] = char(c);
        } else {
            piece[k++] = '\\';
            piece[k++] = 'x';
            piece[k++] = hex[c >> 4];
            piece[k++] = hex[c & 0xf];
        }
        if (n + k >= cap) break;
        memcpy(dst + n, piece, k);
        n += k;
    }
    dst[n] = '\0';
    return n;
}

// The stderr copy is written whatever the level, with a newline added unless the text already ends
// in one.
extern "C" void kmx_logf_user(int level, const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const size_t n = klog::vformat(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (level >= g_log_level) _kmx_log(level, buf, false);
    fprintf(stderr, "%s%s", buf, n > 0 && buf[n - 1] == '\n' ? "" : "\n");
}

namespace klog {
namespace {

// The output of vformat: appends, always ends in a NUL, cuts at cap - 1.
struct Out {
    char *dst;
    size_t cap;
    // Characters written, excluding the NUL; put and took keep n below cap.
    size_t n = 0;
    char *end() const { return dst + n; }
    size_t room() const { return cap - n; }  // with the NUL
    void put(const char *s, size_t len) {
        // The length is cut so the NUL still fits; with room 1 nothing is copied.
        if (len >= room()) len = room() - 1;
        memcpy(end(), s, len);
        n += len;
        dst[n] = '\0';
    }
    // What snprintf wrote at end(): it may have been cut to the room.
    void took(int written) {
        // snprintf reports the untruncated length, so n advances at most to cap - 1.
        if (written > 0) n += size_t(written) < room() ? size_t(written) : room() - 1;
    }
};

// An argument's text, escaped, padded to `width` (left-aligned with '-').
void put_text(Out &o, const char *s, size_t len, int width, bool left) {
    const size_t start = o.n;
    o.n += kmx_log_escape(o.end(), o.room(), s, len);
    const size_t shown = o.n - start;
    if (width <= 0 || size_t(width) <= shown) return;
    // Width counts escaped characters, so byte 0x01 uses four of them.
    size_t pad = size_t(width) - shown;
    if (pad >= o.room()) pad = o.room() - 1;
    // For right alignment the escaped text is shifted right by pad and the gap is filled in front;
    // width 5 with "ab" gives three spaces, then ab.
    if (!left) memmove(o.dst + start + pad, o.dst + start, shown);
    memset(left ? o.end() : o.dst + start, ' ', pad);
    o.n += pad;
    o.dst[o.n] = '\0';
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// One numeric conversion as printf writes it, with its '*' values.
template <class T>
void put_number(Out &o, const char *spec, int stars, int a, int b, T v) {
    // stars tells how many '*' int values precede v, matching the order spec expects.
    if (stars == 0) o.took(snprintf(o.end(), o.room(), spec, v));
    else if (stars == 1) o.took(snprintf(o.end(), o.room(), spec, a, v));
    else o.took(snprintf(o.end(), o.room(), spec, a, b, v));
}
#pragma GCC diagnostic pop

// One integer conversion: the argument's type follows the length modifier.
template <bool Signed>
void put_integer(Out &o, const char *spec, std::string_view len, int stars, int a, int b, va_list *ap) {
    using Int = std::conditional_t<Signed, int, unsigned>;
    using Long = std::conditional_t<Signed, long, unsigned long>;
    using LongLong = std::conditional_t<Signed, long long, unsigned long long>;
    using Max = std::conditional_t<Signed, intmax_t, uintmax_t>;
    using Size = std::conditional_t<Signed, ssize_t, size_t>;
    auto put = [&](auto v) { put_number(o, spec, stars, a, b, v); };
    // h and hh take the int branch, since those arguments arrive promoted to int.
    if (len == "l") put(va_arg(*ap, Long));
    else if (len == "ll" || len == "q") put(va_arg(*ap, LongLong));
    else if (len == "j") put(va_arg(*ap, Max));
    else if (len == "z") put(va_arg(*ap, Size));
    else if (len == "t") put(va_arg(*ap, ptrdiff_t));
    else put(va_arg(*ap, Int));
}

}  // namespace

size_t vformat(char *dst, size_t cap, const char *fmt, va_list ap) {
    if (!dst || cap == 0) return 0;
    Out o{dst, cap};
    dst[0] = '\0';
    // Saved before any call can change errno; %m reports it, and errno is restored at the end, so
    // logging leaves errno untouched.
    const int saved_errno = errno;
    va_list args;
    // Works on a copy, so the caller's ap is not consumed.
    va_copy(args, ap);
    // Formatting stops once only the NUL's room is left.
    for (const char *p = fmt ? fmt : ""; *p && o.room() > 1;) {
        if (*p != '%') {
            const char *lit = strchrnul(p, '%');
            o.put(p, size_t(lit - p));
            p = lit;
            continue;
        }
        // %[flags][width][.precision][length]conversion
        const char *start = p++;
        bool left = false;
        while (*p && strchr("-+ #0'I", *p)) left |= *p++ == '-';
        int stars = 0, star_vals[2] = {0, 0};
        int width = 0, precision = -1;
        if (*p == '*') {
            width = star_vals[stars++] = va_arg(args, int);
            // A negative '*' width means left alignment, as in printf.
            if (width < 0) left = true, width = -width;
            p++;
        } else {
            while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            p++;
            precision = 0;
            if (*p == '*') {
                precision = star_vals[stars++] = va_arg(args, int);
                p++;
            } else {
                while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
            }
        }
        char len[3] = "";
        while (*p && strchr("hlLqjzt", *p) && strlen(len) < 2) strncat(len, p++, 1);
        const char conv = *p;
        if (!conv) break;
        p++;
        char spec[32];
        const size_t spec_len = size_t(p - start);
        // break ends formatting but keeps everything written so far.
        if (spec_len >= sizeof spec) break;  // no printf conversion is that long
        memcpy(spec, start, spec_len);
        spec[spec_len] = '\0';
        const int a = star_vals[0], b = star_vals[1];
        switch (conv) {
        case '%': o.put("%", 1); break;
        case 's': {
            const char *s = va_arg(args, const char *);
            if (!s) s = "(null)";
            // The precision limits how many source bytes are read, before escaping.
            put_text(o, s, precision < 0 ? strlen(s) : strnlen(s, size_t(precision)), width, left);
            break;
        }
        case 'c': {
            const char c = char(va_arg(args, int));
            put_text(o, &c, 1, width, left);
            break;
        }
        case 'd':
        case 'i': put_integer<true>(o, spec, len, stars, a, b, &args); break;
        case 'u':
        case 'o':
        case 'x':
        case 'X': put_integer<false>(o, spec, len, stars, a, b, &args); break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (len[0] == 'L') put_number(o, spec, stars, a, b, va_arg(args, long double));
            else put_number(o, spec, stars, a, b, va_arg(args, double));
            break;
        case 'p': put_number(o, spec, stars, a, b, va_arg(args, void *)); break;
        case 'm': {
            const char *text = strerror(saved_errno);
            o.put(text, strlen(text));
            break;
        }
        case 'n': (void)va_arg(args, void *); break;  // nothing is stored through a log line
        // For example, "%y" is copied literally and consumes no argument.
        default: o.put(spec, spec_len); break;       // not a conversion: shown as written
        }
    }
    va_end(args);
    errno = saved_errno;
    return o.n;
}

size_t format(char *dst, size_t cap, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const size_t n = vformat(dst, cap, fmt, ap);
    va_end(ap);
    return n;
}

void print(FILE *to, const char *fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    const size_t n = vformat(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // fwrite sends only the n characters, without the NUL; output past 4095 characters is lost.
    fwrite(buf, 1, n, to);
}

std::string line(std::string_view s) {
    // Only one trailing newline is dropped: "a\n\n" becomes "a\n".
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace klog
