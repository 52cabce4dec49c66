// Chain power sequences as the chain lines and the emulated supply see
// them, in order, and the pool-change history on the emulated flash.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "misc/kmx_misc.h"
#include "module/kmx_ops.h"
#include "module/kmx_ops_internal.h"
#include "os/os.h"
#include "support/log_capture.h"
#include "platform/kmx_platform.h"
#include "support/log_capture.h"
#include "support/sim_files.h"
#include "zynq/zynq_chain.h"

namespace {

// Every line change and supply frame, in the order they happened; each test clears it between the
// phases it checks.
std::vector<std::string> g_ev;
// Index of the next unread line of psu.log; SetUp sets it back to 0 together with clearing g_ev.
size_t g_psu_seen = 0;
// Slot whose plug reads 1, which the tests treat as a missing board; -1 never equals a uint8_t
// chain number, so every board counts as present.
int g_absent_slot = -1;

// Supply frames that arrived since the last line event, as "psu <output> on|off".
void sync_psu() {
    const auto w = sim_lines("psu.log");
    for (; g_psu_seen < w.size(); g_psu_seen++) {
        const std::string &l = w[g_psu_seen];
        // rfind at position 0 is a prefix test, so only frames that start with this 20-character
        // header count and any other frame is skipped.
        if (l.rfind("W 00 AB 00 85 00 02 ", 0) != 0) continue;
        // Characters 20-21 are the byte after the header and name the output; 23-24 are the next
        // byte, where "01" means on and anything else off. For example, "W 00 AB 00 85 00 02 03
        // 01" becomes "psu 03 on".
        g_ev.push_back("psu " + l.substr(20, 2) + (l.substr(23, 2) == "01" ? " on" : " off"));
    }
}
void line(const char *what, uint8_t c, int v) {
    // Supply frames are pulled in before the line event is added, so g_ev keeps their order
    // relative to the line changes.
    sync_psu();
    g_ev.push_back(std::string(what) + " " + std::to_string(c) + " " + std::to_string(v));
}
void rec_power(uint8_t c, int v) { line("power", c, v); }
void rec_start(uint8_t c, int v) { line("start", c, v); }
void rec_reset(uint8_t c, int v) { line("reset", c, v); }
void rec_led(uint8_t c, int v) { line("led", c, v); }
int rec_plug(uint8_t c) { return c == g_absent_slot ? 1 : 0; }

class ChainPower : public testing::Test {
protected:
    void SetUp() override {
        g_platform = ZYNQ_HUB_B13;
        init_kmx_gpio();
        init_kmx_chain();
        // The recorders go into the table after both inits, so the chain code calls them in place
        // of the hub lines.
        KMX_GPIO_T *t = kops::gpio_table();
        t->set_power_en = rec_power;
        t->set_start_en = rec_start;
        t->set_reset = rec_reset;
        t->set_led = rec_led;
        t->get_plug = rec_plug;
        g_vid_type = 7;
        g_vin_sync = 0;
        g_poweron_flag = false;
        g_chain_num = 3;
        g_chain_id[0] = 0;
        g_chain_id[1] = 1;
        g_chain_id[2] = 2;
        g_absent_slot = -1;
        // The supply is set first, then g_ev and the read index are reset, so the next sync starts
        // at the first line of psu.log.
        set_psu("{}");
        g_ev.clear();
        g_psu_seen = 0;
        log_capture_clear();
    }
    static std::vector<std::string> events() {
        // Pulls in supply frames that came after the last line event, which the sequences end with
        // otherwise.
        sync_psu();
        return g_ev;
    }
};

using V = std::vector<std::string>;

TEST_F(ChainPower, PowerOnModes) {
    EXPECT_TRUE(kmx_chain_power_on(1, 1));
    // Chain c drives supply output c+1: chain 1 uses 02 here, chain 2 uses 03 and chain 0 uses 01
    // below.
    EXPECT_EQ(events(), (V{"reset 1 1", "psu 02 on", "power 1 1", "reset 1 0", "start 1 1", "reset 1 1"}));
    EXPECT_TRUE(log_contains("chain1: power-on mode 1"));
    EXPECT_TRUE(kmx_get_i2c_psu(1));
    g_ev.clear();
    EXPECT_TRUE(kmx_chain_power_on(2, 2));
    EXPECT_EQ(events(), (V{"psu 03 on", "power 2 1", "start 2 1", "reset 2 1", "reset 2 0", "reset 2 1"}));
    EXPECT_TRUE(log_contains("chain2: power-on mode 3"));
    g_ev.clear();
    EXPECT_TRUE(kmx_chain_power_on(0, 5));
    EXPECT_EQ(events(), (V{"psu 01 on", "power 0 1", "reset 0 1", "start 0 1"}));
    EXPECT_TRUE(log_contains("chain0: power-on mode 6"));
}

TEST_F(ChainPower, MissingBoardIsRefusedUntouched) {
    g_absent_slot = 2;
    EXPECT_FALSE(kmx_chain_power_on(2, 0));
    EXPECT_TRUE(log_contains("chain 2 >>> the board not inserted !!! \n"));
    // The missing board is refused before any line or supply frame is touched.
    EXPECT_TRUE(events().empty());
}

TEST_F(ChainPower, PowerDown) {
    EXPECT_TRUE(kmx_chain_power_down(1));
    // On power-down the supply output goes off first, then power, reset and start drop, and the
    // LED is set to 1.
    EXPECT_EQ(events(), (V{"psu 02 off", "power 1 0", "reset 1 0", "start 1 0", "led 1 1"}));
    // Under Vin-sync the shared output stays on, unless chains come up together.
    g_vin_sync = 1;
    g_ev.clear();
    kmx_chain_power_down(0);
    EXPECT_EQ(events(), (V{"power 0 0", "reset 0 0", "start 0 0", "led 0 1"}));
    g_poweron_flag = true;
    g_ev.clear();
    kmx_chain_power_down(0);
    // Once chains come up together, the shared output is switched off again and comes first.
    EXPECT_EQ(events().front(), "psu 01 off");
}

TEST_F(ChainPower, PowerOnAllAndDownAll) {
    g_absent_slot = 1;
    // Power-on-all still succeeds with slot 1 empty: output 02 is never switched on, but chain 1's
    // lines are still driven.
    EXPECT_TRUE(kmx_chain_power_on_all());
    EXPECT_EQ(events(), (V{"psu 01 on", "psu 03 on", "power 0 1", "power 1 1", "power 2 1", "reset 0 1", "reset 1 1",
                           "reset 2 1", "start 0 1", "start 1 1", "start 2 1"}));
    EXPECT_TRUE(kmx_get_i2c_psu(0));
    EXPECT_FALSE(kmx_get_i2c_psu(1));
    g_ev.clear();
    EXPECT_TRUE(kmx_chain_power_down_all());
    // Power-down-all switches off all three outputs, including 02, which was never on.
    EXPECT_EQ(events(), (V{"psu 01 off", "psu 02 off", "psu 03 off", "power 0 0", "power 1 0", "power 2 0",
                           "reset 0 0", "start 0 0", "led 0 1", "reset 1 0", "start 1 0", "led 1 1", "reset 2 0",
                           "start 2 0", "led 2 1"}));
    EXPECT_FALSE(kmx_get_i2c_psu(0));
    g_vin_sync = 1;
    g_absent_slot = -1;
    g_ev.clear();
    kmx_chain_power_on_all();
    EXPECT_EQ(events()[0], "psu 01 on");
    EXPECT_EQ(events()[1], "power 0 1");
}

// ---- pool-change history on the emulated flash (real shell, dd, stub) ----

std::string flash(long off, size_t len) {
    std::string out(len, '\0');
    int fd = open("/dev/mtdblock11", O_RDONLY);
    // Returns empty if the emulated flash cannot be opened; a short or failed read trims the
    // result to what was read.
    if (fd < 0) return "";
    const ssize_t n = pread(fd, out.data(), len, off);
    close(fd);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

std::string counter() {
    std::string s;
    kos::read_file("/config/author.au", s);
    // c_str() stops at the first NUL, so the 64-byte NUL-padded counter file compares as its
    // digits alone.
    return s.c_str();
}

bool record(const std::string &pool) {
    kos::write_file_atomic("/tmp/pool_info.au", pool);
    return kmx_record_params();
}

class History : public testing::Test {
protected:
    void SetUp() override {
        // A null backend makes commands run through the real shell, as the section heading says.
        kos::set_shell_backend(nullptr);
        g_platform = ZYNQ_HUB_B13;
        init_kmx_chain();
        unlink("/config/author.au");
        // 262144 bytes is two blocks of 0x20000; each block holds 20 records in slots of 256
        // bytes.
        kos::shell_status("mtd_debug erase /dev/mtd11 0 262144");
    }
};

TEST_F(History, RecordsChangesOnlyAndRotatesAtTwenty) {
    ASSERT_TRUE(record("pool-a"));
    EXPECT_EQ(counter(), "1");
    EXPECT_EQ(flash(0, 7), std::string("pool-a\xFF"));
    // The pool file in /tmp is removed once it has been recorded.
    EXPECT_NE(access("/tmp/pool_info.au", F_OK), 0);

    ASSERT_TRUE(record("pool-a"));  // unchanged
    EXPECT_EQ(counter(), "1");
    // An unchanged pool writes nothing, so slot 1 stays erased.
    EXPECT_EQ(flash(256, 1), "\xFF");
    EXPECT_NE(access("/tmp/pool_info.au", F_OK), 0);

    ASSERT_TRUE(record("pool"));  // a prefix of the stored record is a change
    EXPECT_EQ(counter(), "2");
    EXPECT_EQ(flash(256, 5), std::string("pool\xFF"));

    // i from 2 to 19 gives 18 more records, so the count goes from 2 to 20 and the last one lands
    // in slot 19 at 19*256.
    for (int i = 2; i < 20; i++) ASSERT_TRUE(record("pool-" + std::to_string(i)));
    EXPECT_EQ(counter(), "20");
    EXPECT_EQ(flash(19 * 256, 7), "pool-19");

    // The 21st record: block 0 moves to block 1, block 0 starts again. Its
    // copy in /tmp is never another user's file, which they could replace
    // before it is read back.
    ASSERT_TRUE(kos::write_file_atomic("/tmp/psize_1", "planted"));
    // chmod and chown may fail without privilege; in that case the ownership check at the end is
    // skipped.
    const bool given = chmod("/tmp/psize_1", 0666) == 0 && chown("/tmp/psize_1", 1000, 1000) == 0;
    ASSERT_TRUE(record("pool-20"));
    EXPECT_EQ(counter(), "1");
    EXPECT_EQ(flash(0, 8), std::string("pool-20\xFF"));
    EXPECT_EQ(flash(256, 1), "\xFF");
    // Rotation copies the whole of block 0, all 20 slots, to offset 0x20000.
    EXPECT_EQ(flash(0x20000, 7), "pool-a\xFF");
    EXPECT_EQ(flash(0x20000 + 19 * 256, 7), "pool-19");
    std::string raw;
    kos::read_file("/config/author.au", raw);
    EXPECT_EQ(raw.size(), 64u) << "NUL-padded to 64 bytes";
    struct stat st {};
    ASSERT_EQ(0, stat("/tmp/psize_1", &st));
    if (!given) GTEST_SKIP() << "the machine cannot give a file to another user";
    // The planted file is now owned by the test's own effective user, so it was replaced and not
    // reused.
    EXPECT_EQ(st.st_uid, geteuid());
}

// A counter file that holds no count does not erase the stored changes:
// the count is taken from the first erased slot of block 0.
TEST_F(History, DamagedCounterCountsTheStoredRecords) {
    for (int i = 0; i < 12; i++) ASSERT_TRUE(record("pool-" + std::to_string(i)));
    // Each damaged counter is recovered from the first erased slot: 12 stored records give slot
    // 12, the record goes there, and the counter becomes 13.
    const std::string damaged[] = {"", std::string("\x93\x01zz\xFF", 5), "abc", "-7", "21", "3x"};
    int n = 12;
    for (const std::string &text : damaged) {
        kos::write_file_atomic("/config/author.au", text);
        ASSERT_TRUE(record("next-" + std::to_string(n))) << text;
        EXPECT_EQ(counter(), std::to_string(n + 1)) << text;
        EXPECT_EQ(flash(size_t(n) * 256, 8), "next-" + std::to_string(n) + "\xFF") << text;
        n++;
    }
    EXPECT_EQ(flash(0, 7), std::string("pool-0\xFF")) << "the history is kept";
    EXPECT_EQ(flash(11 * 256, 8), std::string("pool-11\xFF"));
    // Block 0 full and the counter damaged: the next change rotates.
    for (; n < 20; n++) ASSERT_TRUE(record("next-" + std::to_string(n)));
    kos::write_file_atomic("/config/author.au", "junk");
    ASSERT_TRUE(record("after"));
    EXPECT_EQ(counter(), "1");
    EXPECT_EQ(flash(0, 6), std::string("after\xFF"));
    EXPECT_EQ(flash(0x20000, 7), std::string("pool-0\xFF"));
    EXPECT_EQ(flash(0x20000 + 19 * 256, 7), "next-19");
}

// A fresh history (no counter file) still starts by erasing block 0, and a
// counter of 0 does too: there is no stored record to compare with.
TEST_F(History, NewOrZeroCounterErasesBlockZero) {
    for (int i = 0; i < 3; i++) ASSERT_TRUE(record("pool-" + std::to_string(i)));
    // A zero count padded with NULs means there is no stored record to compare with.
    kos::write_file_atomic("/config/author.au", std::string("0\0\0", 3));
    log_capture_clear();
    ASSERT_TRUE(record("fresh"));
    // With a count of 0 the compare file is never created; its failed open is only logged, and the
    // record still succeeds.
    EXPECT_TRUE(log_has_part("failed to open file /tmp/com_pool.info"));
    EXPECT_NE(access("/tmp/com_pool.info", F_OK), 0);
    EXPECT_EQ(counter(), "1");
    EXPECT_EQ(flash(0, 6), std::string("fresh\xFF"));
    EXPECT_EQ(flash(256, 1), "\xFF");
}

}  // namespace
