/*
 * Tests the logging layer: a level filter that drops lines below g_log_level, a map from levels 0
 * to 9 onto syslog priorities in the LOCAL0 facility, and an optional tag-and-time prefix read
 * from the wall clock. They also cover cuts at 511 characters for raw lines and 255 for formatted
 * ones, writing to a file, and klog::format's escaping of argument text. SetUp resets the level
 * and the capture, so each test sees only its own lines. TearDown removes any fixed clock a test
 * installed.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "module/kmx_log.h"
#include "os/os.h"
#include "support/log_capture.h"

namespace {

struct timeval fixed_clock() {
    // 2026-03-04 05:06:07.089 UTC
    struct timeval tv;
    tv.tv_sec = 1772600767;
    // 89999 us is 89.999 ms, and the expected stamp reads .089, so milliseconds are truncated, not
    // rounded.
    tv.tv_usec = 89999;
    return tv;
}

class LogTest : public testing::Test {
protected:
    void SetUp() override {
        // Forcing TZ to UTC makes the prefix's time the same on every host; tzset applies the
        // change.
        setenv("TZ", "UTC", 1);
        tzset();
        // Level 0 lets every line through, which the first line of the filter test relies on.
        g_log_level = 0;
        log_capture_clear();
    }
    void TearDown() override {
        // nullptr restores the default clock, so a fixed clock does not carry over into later
        // tests.
        kos::set_wall_clock(nullptr);
        g_log_level = 0;
    }
    // The std::string copy gives _kmx_log a mutable, terminated buffer that lives for the call.
    static void log(int prio, std::string text, bool prefix) { _kmx_log(prio, text.data(), prefix); }
};

TEST_F(LogTest, LevelFilterDropsOnlyLinesBelowTheLevel) {
    log(1, "debug before init", false);  // level 0: everything passes
    // From here level 1 is dropped by both _kmx_log and kmx_logf; level 9 is above 2 and stays.
    g_log_level = 2;
    log(1, "dropped", false);
    log(2, "kept", false);
    kmx_logf(1, "dropped %d", 1);
    kmx_logf(9, "high %d", 9);
    auto lines = log_captured();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "debug before init");
    EXPECT_EQ(lines[1].text, "kept");
    EXPECT_EQ(lines[2].text, "high 9");
    EXPECT_EQ(lines[2].priority, LOG_EMERG | LOG_LOCAL0);
}

TEST_F(LogTest, SeverityMapCarriesLocal0) {
    // The index is the level: 0, 8 and 9 map to EMERG, and 1 to 7 rise from DEBUG to ALERT.
    const int expect[] = {LOG_EMERG, LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING,
                          LOG_ERR,   LOG_CRIT,  LOG_ALERT, LOG_EMERG, LOG_EMERG};
    for (int level = 0; level <= 9; level++) {
        log_capture_clear();
        log(level, "x", false);
        auto lines = log_captured();
        ASSERT_EQ(lines.size(), 1u) << level;
        EXPECT_EQ(lines[0].priority, expect[level] | LOG_LOCAL0) << level;
    }
}

TEST_F(LogTest, PrefixTagsAndTimeStamp) {
    kos::set_wall_clock(fixed_clock);
    // Only levels 1, 2, 3 and 5 have tags of their own; 0, 4 and 6 print NIMP, even though 4 and 6
    // have distinct syslog priorities.
    const char *tags[] = {"[NIMP:", "[DEBG:", "[INFO:", "[NOTI:", "[NIMP:", "[ERRO:", "[NIMP:"};
    for (int level = 0; level <= 6; level++) {
        log_capture_clear();
        log(level, "text", true);
        auto lines = log_captured();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, std::string(tags[level]) + "2026-03-04 05:06:07.089] text") << level;
    }
}

TEST_F(LogTest, LongLinesAreCutAt511AndPercentIsLiteral) {
    kos::set_wall_clock(fixed_clock);
    // The plain line and the prefixed line both come out at 511 characters, so the prefix counts
    // inside the cut.
    log(2, std::string(600, 'a'), false);
    log(2, std::string(600, 'b'), true);
    // Text given to _kmx_log is not used as a format: %s and %n come out as written.
    log(2, "100%s done %n", false);
    auto lines = log_captured();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text.size(), 511u);
    EXPECT_EQ(lines[1].text.size(), 511u);
    EXPECT_EQ(lines[1].text.rfind("[INFO:", 0), 0u);
    EXPECT_EQ(lines[2].text, "100%s done %n");
}

TEST_F(LogTest, FormattedCallersCutAt256) {
    // Through kmx_logf a 400-character argument is cut to 255 characters.
    kmx_logf(2, "%s", std::string(400, 'c').c_str());
    auto lines = log_captured();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.size(), 255u);
}

TEST_F(LogTest, ToFileWritesTheLineWithoutNewlineOrSyslog) {
    char buf[64] = {};
    FILE *fp = fmemopen(buf, sizeof buf, "w");
    ASSERT_NE(fp, nullptr);
    char text[] = "plain line";
    // The file gets the text with no newline added, and nothing reaches the syslog capture.
    _kmx_log_to_file(fp, 2, text, false);
    fclose(fp);
    EXPECT_STREQ(buf, "plain line");
    EXPECT_TRUE(log_captured().empty());
}

// Texts a line takes from its arguments cannot forge a line or act on a
// terminal: every byte of them but printable ASCII comes out as \xHH, the
// backslash doubled so that an escape in the text cannot pass for one; the
// format's own bytes (line breaks, tabs) stay, and numbers come out as
// printf writes them.
TEST_F(LogTest, ArgumentTextsAreEscapedAndTheFormatStaysAsWritten) {
    char out[64];
    // Each byte value goes through once with %c and once as a one-character %s, and both must give
    // the same escape.
    for (int b = 0; b < 256; b++) {
        char want[8];
        if (b == '\\')
            snprintf(want, sizeof want, "\\\\");
        else if (b >= 0x20 && b < 0x7f)
            snprintf(want, sizeof want, "%c", b);
        else
            snprintf(want, sizeof want, "\\x%02x", b);
        klog::format(out, sizeof out, "%c", b);
        EXPECT_STREQ(out, want) << b;
        const char s[2] = {char(b), 0};
        // A zero byte would end the %s string, so only %c can carry it.
        if (b == 0) continue;
        EXPECT_EQ(klog::format(out, sizeof out, "%s", s), strlen(want)) << b;
        EXPECT_STREQ(out, want) << b;
    }
    // Width, precision and '*' as printf has them; the precision cuts the
    // argument before it is escaped.
    klog::format(out, sizeof out, "[%6s|%-6s|%.2s|%*s|%.*s|%-*c|%*s]", "a\x1b", "b\r", "c\nd", 4, "e", 1, "\x7fz", 3, 'f',
                 -3, "g");
    // Width counts the escaped text: "a\\x1b" is 5 characters, so %6s adds one space. Precision .2
    // takes "c\n" before escaping. A '*' width of -3 left-justifies "g".
    EXPECT_STREQ(out, "[ a\\x1b|b\\x0d |c\\x0a|   e|\\x7f|f  |g  ]");
    // Numbers, pointers and %% exactly as vsnprintf gives them.
    char want[64];
    const long long big = -1234567890123LL;
    const void *ptr = out;
    // Non-string conversions must match snprintf given the same arguments, byte for byte.
    klog::format(out, sizeof out, "%d %5.1f %08x %lld %zu %hhu %p %% %-3d| %#o %e", -7, 2.25, 0xabcu, big, size_t(9),
                 (unsigned char)200, ptr, 5, 8u, 1e10);
    snprintf(want, sizeof want, "%d %5.1f %08x %lld %zu %hhu %p %% %-3d| %#o %e", -7, 2.25, 0xabcu, big, size_t(9),
             (unsigned char)200, ptr, 5, 8u, 1e10);
    EXPECT_STREQ(out, want);
    errno = ENOENT;
    klog::format(out, sizeof out, "%s: %m", "x");
    EXPECT_STREQ(out, "x: No such file or directory");
    // An escape that does not fit is left out whole, never cut.
    const char esc[] = "ab\x1b";
    // Caps 3 and 6 hold "ab" but not the 4-character escape plus its terminator; 7 holds 2 + 4 +
    // 1.
    for (size_t cap : {3, 6, 7}) {
        char cut[9];
        memset(cut, '#', sizeof cut);
        const size_t n = kmx_log_escape(cut, cap, esc, 3);
        EXPECT_STREQ(cut, cap == 7 ? "ab\\x1b" : "ab") << cap;
        EXPECT_EQ(n, strlen(cut)) << cap;
        // The '#' at index cap must survive, so nothing is written past the given size.
        EXPECT_EQ(cut[cap], '#') << cap;
        memset(cut, '#', sizeof cut);
        EXPECT_EQ(klog::format(cut, cap, "%s", esc), n) << cap;
        EXPECT_STREQ(cut, cap == 7 ? "ab\\x1b" : "ab") << cap;
    }
    char two[3];
    // The doubled backslash needs two more characters, but only one fits before the terminator, so
    // just "a" is written and 1 returned.
    EXPECT_EQ(kmx_log_escape(two, sizeof two, "a\\", 2), 1u);
    EXPECT_STREQ(two, "a");
    // klog::line drops exactly one trailing newline.
    EXPECT_EQ(klog::line("1,2\n"), "1,2");
    EXPECT_EQ(klog::line("1\n\n"), "1\n");
    // A line's worth: as many escapes as fit 255 characters.
    kmx_logf(5, "%s", std::string(300, '\x01').c_str());
    kmx_logf(5, "remote:%s;\n", "x\r\nfake: started\\x");
    auto lines = log_captured();
    ASSERT_EQ(lines.size(), 2u);
    std::string controls;
    for (int i = 0; i < 63; i++) controls += "\\x01";
    EXPECT_EQ(lines[0].text, controls);
    EXPECT_EQ(lines[1].text, "remote:x\\x0d\\x0afake: started\\\\x;\n");
}

}  // namespace
