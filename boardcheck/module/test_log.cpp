/*
 * Filters log lines by a minimum level and a category mask, prefixes them by level and category,
 * and writes each to syslog under LOCAL0. An optional sink sees every line that passes the level
 * check, before the mask applies. test_logf formats into 256 bytes and calls test_log; the hex
 * dumpers build rows from TL_CONT pieces, which skip prefixes and tags. The console readers each
 * consume one typed line.
 */
#include "module/test_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "module/kmx_log.h"

// Lines below this level are dropped; main sets 3.
int g_test_log_level = 0;
// A category outside this mask is not written to syslog, though the sink still sees it.
uint32_t g_test_log_mask = 0;
test_log_sink_fn g_test_log_sink = nullptr;

namespace {

struct Tag {
    uint32_t bit;
    const char *before;
    const char *after;
};
// The first row whose bit the (masked) category carries decides.
constexpr Tag kTags[] = {
    {TL_PLAIN, "", ""},          {TL_SPI, "[SPI]:", ""},   {TL_JOB, "[JOB]:", ""},
    {TL_HUB, "[HUB]:", ""},      {TL_STEP, "[STEP]:", ""}, {TL_MINER, "[MINER]:", ""},
    {TL_SECTION, "------- ", " -------\n"},
};

// Levels outside 2 to 5 map to LOG_EMERG.
int priority(int level) {
    switch (level) {
    case 2: return LOG_DEBUG;
    case 3: return LOG_INFO;
    case 4: return LOG_WARNING;
    case 5: return LOG_ERR;
    default: return LOG_EMERG;
    }
}

}  // namespace

void test_log(int level, uint32_t category, const char *text) {
    if (level < g_test_log_level) return;
    if (g_test_log_sink) g_test_log_sink(level, category, text);
    // TL_CONT survives the mask, but a piece still needs a tagged category bit that the mask lets
    // through.
    const uint32_t c = category & (g_test_log_mask | TL_CONT);
    const Tag *tag = nullptr;
    for (const Tag &t : kTags)
        if (c & t.bit) {
            tag = &t;
            break;
        }
    if (!tag) return;
    char line[256];
    if (c & TL_CONT) {
        snprintf(line, sizeof line, "%s", text);
    } else {
        // Level 4 and 5 lines get a warning or error prefix; the whole line is cut at 255
        // characters.
        const char *prefix = level == 4 ? "[WARNING]:" : level == 5 ? "[ERROR]:" : "";
        snprintf(line, sizeof line, "%s%s%s%s", prefix, tag->before, text, tag->after);
    }
    syslog(LOG_LOCAL0 | priority(level), "%s", line);
}

void test_logf(int level, uint32_t category, const char *fmt, ...) {
    if (level < g_test_log_level) return;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    klog::vformat(text, sizeof text, fmt, ap);
    va_end(ap);
    test_log(level, category, text);
}

// Sixteen bytes per row after an eight-digit hex offset; the last row ends with a newline even
// when short.
void test_log_hexdump(const uint8_t *data, int length, int level, uint32_t category) {
    if (level < g_test_log_level) return;
    for (int i = 0; i < length; i++) {
        if (i % 16 == 0) test_logf(level, category, "%08x:\t", unsigned(i));
        test_logf(level, category | TL_CONT, "%02x ", data[i]);
        if (i % 16 == 15 || i == length - 1) test_log(level, category | TL_CONT, "\n");
    }
}

void test_log_hexrow(const uint8_t *data, int length, int level, uint32_t category) {
    if (level < g_test_log_level) return;
    for (int i = 0; i < length; i++) test_logf(level, category | TL_CONT, "%02x ", data[i]);
    test_log(level, category | TL_CONT, "\n");
}

void test_log_dot() {
    test_log(3, TL_CONT | TL_PLAIN, ".");
    fflush(stdout);
}

// Digits anywhere on the line accumulate and other characters are skipped, so "1a2" gives 12; with
// no digit the default returns. Digits stop counting once the value reaches 100000000:
// "1234567890" gives 123456789.
int read_console_number(int def) {
    long value = 0;
    bool digits = false;
    for (;;) {
        const int ch = getchar();
        if (ch == EOF) break;
        if (ch == '\n') break;
        if (ch == '\r') {
            // A "\r\n" terminal: the '\n' ends this line, not the next answer.
            const int next = getchar();
            if (next != '\n' && next != EOF) ungetc(next, stdin);
            break;
        }
        if (ch >= '0' && ch <= '9' && value < 100000000) {
            value = value * 10 + (ch - '0');
            digits = true;
        }
    }
    return digits ? int(value) : def;
}

// Carriage returns, spaces and tabs are dropped anywhere, so "a b" reads "ab"; returns the length,
// 0 for an empty line and -1 only at end of input before any character.
int read_console_word(char *buf, size_t size) {
    size_t n = 0;
    int ch = EOF;
    bool any = false;
    while ((ch = getchar()) != EOF) {
        any = true;
        if (ch == '\n') break;
        if (ch == '\r' || ch == ' ' || ch == '\t') continue;
        if (n + 1 < size) buf[n++] = char(ch);  // the rest of a long word is dropped
    }
    if (size) buf[n] = '\0';
    return any ? int(n) : -1;
}
