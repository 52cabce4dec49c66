// The daemon's decisions in-process: the LED server's request parser and its
// turns on a test clock, and the machine-type reconciliation against files
// in the machine's /tmp, with the shell a recording fake.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.h"
#include "os/os.h"
#include "support/fake_shell.h"
#include "support/hub_tables.h"
#include "support/log_capture.h"

namespace {

using zelmon::LedRequest;

LedRequest parse(const std::string &s) { return zelmon::led_parse_request(s.c_str(), s.size()); }

TEST(LedRequestParser, PrefixesOfTheWordsInOrder) {
    struct Case {
        const char *value;
        bool ok;
        int led;
    } cases[] = {
        {"on", true, zelmon::kLedLit},    {"o", true, zelmon::kLedLit},   {"", true, zelmon::kLedLit},
        {"off", true, zelmon::kLedDark},  {"of", true, zelmon::kLedDark}, {"twinkle", false, -1},
        {"tw", false, -1},                {"t", false, -1},               {"onx", false, -1},
        {"x", false, -1},                 {"offf", false, -1},
    };
    for (const Case &c : cases) {
        LedRequest r = parse(std::string("{\"red_light\":\"") + c.value + "\"}");
        EXPECT_EQ(r.ok, c.ok) << c.value;
        EXPECT_EQ(r.led, c.led) << c.value;
    }
}

TEST(LedRequestParser, MalformedRequestsChangeNothing) {
    for (const char *s : {"", "not json", "[\"red_light\"]", "{\"red\":\"on\"}", "{\"red_light\":0}",
                          "{\"red_light\":null}", "{\"red_light\":\"on\""}) {
        LedRequest r = parse(s);
        EXPECT_FALSE(r.ok) << s;
        EXPECT_EQ(r.led, -1) << s;
    }
    // Only the C string counts: bytes after a NUL are not looked at.
    const char with_nul[] = "{\"red_light\":\"on\"}\0garbage";
    EXPECT_TRUE(zelmon::led_parse_request(with_nul, sizeof with_nul - 1).ok);
    const char cut[] = "{\"red_light\"\0:\"on\"}";
    EXPECT_FALSE(zelmon::led_parse_request(cut, sizeof cut - 1).ok);
    // Each refusal says why, for the server to tell (which escapes the
    // request's bytes in it).
    EXPECT_EQ(parse("not json").refusal, "error: on line 1: '[' or '{' expected near 'not'");
    EXPECT_EQ(parse("{\"red\":\"on\"}").refusal, "error: red_light not impl.");
    EXPECT_EQ(parse("{\"red_light\":0}").refusal, "error: red_light_val is not a string.");
    EXPECT_EQ(parse("{\"red_light\":\"onx\\u0007\\\\\"}").refusal, "error: red_light_val is not a valid val:onx\x07\\.");
    EXPECT_EQ(parse("{\"red_light\":\"twinkle\"}").refusal, "");
    EXPECT_EQ(parse("{\"red_light\":\"of\"}").refusal, "");
}

// The LED server's turns on a clock only the test moves, at the board's pace
// (a scale of 1). Its clients reach it over a local socket, where a
// connection is queued and a byte is there once the call returns: each turn
// sees exactly what the test did, so what the server answers and tells, and
// when, never depends on the host.
class LedServerTurns : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_fpga_hub_tables(); }
    void SetUp() override {
        scale_ = kos::time_scale();
        kos::set_time_scale(1);
        told_ = tmpfile();
        ASSERT_NE(told_, nullptr);
        const int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(lfd, 0);
        ASSERT_EQ(bind(lfd, reinterpret_cast<const sockaddr *>(&addr_), sizeof addr_), 0) << strerror(errno);
        ASSERT_EQ(listen(lfd, 5), 0);
        server_.emplace(lfd, told_);
        t0_ = kos::mono_us();
    }
    void TearDown() override {
        server_.reset();
        for (int fd : fds_) close(fd);
        if (told_) fclose(told_);
        kos::set_time_scale(scale_);
    }
    // A client connected (the server takes it at its next turn).
    int client() {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // The backlog is never full: the test turns the server before.
        EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&addr_), sizeof addr_), 0) << strerror(errno);
        fds_.push_back(fd);
        return fd;
    }
    // `n` silent clients, all taken: a turn after every five.
    std::vector<int> clients(int n) {
        std::vector<int> out;
        for (int i = 0; i < n; i++) {
            out.push_back(client());
            if (out.size() % 5 == 0 || i == n - 1) server_->turn(0);
        }
        return out;
    }
    void say(int fd, const std::string &text, bool end) {
        EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        if (end) shutdown(fd, SHUT_WR);
    }
    // A client taken and its request read: one turn takes it, the next reads.
    int request(const std::string &text) {
        const int fd = client();
        say(fd, text, true);
        server_->turn(0);
        server_->turn(0);
        return fd;
    }
    // What the server answered: "true" or "false" once it replied and
    // closed, "" while it has not; anything else as it came.
    static std::string answer(int fd) {
        std::string got;
        char buf[64];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        if (n < 0 && got.empty()) return "";
        if (n == 0 && got == std::string("{\"success\": \"true\"}", 20)) return "true";
        if (n == 0 && got == std::string("{\"success\": \"false\"}", 21)) return "false";
        return "unexpected: " + got + (n == 0 ? " (closed)" : " (open)");
    }
    // The lines told since the last call.
    std::vector<std::string> told() {
        std::vector<std::string> lines;
        char buf[4096];
        ssize_t n;
        std::string text;
        while ((n = pread(fileno(told_), buf, sizeof buf, off_t(read_ + text.size()))) > 0) text.append(buf, size_t(n));
        read_ += text.size();
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    uint64_t ms_since_start() const { return (kos::mono_us() - t0_) / 1000; }
    static bool red_lit() { return (Xil_Peripheral_In32(HUB_LED) & (1u << 10)) == 0; }  // active low

    kos::TestClock clock_;
    sockaddr_un addr_{AF_UNIX, "\0kmx-led-server-test"};
    FILE *told_ = nullptr;
    size_t read_ = 0;
    std::optional<zelmon::LedServer> server_;
    std::vector<int> fds_;
    uint64_t t0_ = 0;
    double scale_ = 1;
};

const std::vector<std::string> kNone;
const std::string kTimedOut = "error: clients without a whole request within 1000 ms: ";

// A client has a second of the clock from its accept for a whole request:
// one that completes it at 999 ms is served; a silent one is answered false
// at 1000 ms exactly, not before, and told with the time-outs.
TEST_F(LedServerTurns, RequestTimeIsOneSecondOfTheClock) {
    const int silent = client(), late = client();
    server_->turn(0);
    clock_.advance_us(999000);
    kmx_set_red_led(zelmon::kLedDark);
    say(late, "{\"red_light\":\"on\"}", false);
    server_->turn(0);
    EXPECT_EQ(answer(late), "true");
    EXPECT_TRUE(red_lit());
    EXPECT_EQ(answer(silent), "");
    EXPECT_EQ(told(), kNone);
    server_->turn();  // nothing comes: the clock moves to the request time's end
    EXPECT_EQ(ms_since_start(), 1000u);
    EXPECT_EQ(answer(silent), "false");
    EXPECT_EQ(told(), std::vector<std::string>{kTimedOut + "1."});
    // A clock sped up 200 times gives a client, a peer at the host's pace,
    // the host's second still: 200 s of the clock.
    kos::set_time_scale(200);
    const int slow = client();
    server_->turn(0);
    server_->turn();
    EXPECT_EQ(ms_since_start(), 201000u);
    EXPECT_EQ(answer(slow), "false");
    EXPECT_EQ(told(), std::vector<std::string>{kTimedOut + "1."});
}

// More than 64 waiting: each new one ends the oldest at once with the false
// reply. The first such end is told at once, those after it in the same
// second in one line when the second is over, with the time-outs of the 64
// left.
TEST_F(LedServerTurns, MoreThan64WaitingEndTheOldestToldOnceASecond) {
    const std::vector<int> first = clients(64);
    for (int fd : first) ASSERT_EQ(answer(fd), "");
    EXPECT_EQ(told(), kNone);
    const std::string evicted = "error: clients refused to make room for newer ones: ";
    clients(1);
    EXPECT_EQ(answer(first[0]), "false");
    EXPECT_EQ(answer(first[1]), "");
    EXPECT_EQ(told(), std::vector<std::string>{evicted + "1 (more than 64 waited)."});
    clients(3);
    for (int i = 1; i <= 3; i++) EXPECT_EQ(answer(first[size_t(i)]), "false") << i;
    clock_.advance_us(999000);
    server_->turn(0);
    EXPECT_EQ(told(), kNone);
    EXPECT_EQ(answer(first[4]), "");
    server_->turn();
    EXPECT_EQ(ms_since_start(), 1000u);
    EXPECT_EQ(told(), (std::vector<std::string>{evicted + "3 (more than 64 waited).", kTimedOut + "64."}));
    for (size_t i = 4; i < first.size(); i++) EXPECT_EQ(answer(first[i]), "false") << i;
}

// A refusal after a quiet second is told at once by its own line; those
// after it within the second, when the second is over, by their count and
// the first one's line; one alone in its second by its own line again.
TEST_F(LedServerTurns, RefusalsAreToldOnceASecond) {
    EXPECT_EQ(answer(request("{\"red_l")), "false");
    EXPECT_EQ(told(), std::vector<std::string>{"error: on line 1: premature end of input near '\"red_l'"});
    request("x");
    clock_.advance_us(400000);
    request("{}");
    request("{\"red_light\":1}");
    clock_.advance_us(599000);
    server_->turn(0);
    EXPECT_EQ(told(), kNone);
    server_->turn();
    EXPECT_EQ(ms_since_start(), 1000u);
    EXPECT_EQ(told(),
              std::vector<std::string>{"error: requests refused: 3, the first: error: on line 1: '[' or '{' expected near 'x'"});
    clock_.advance_us(3000000);
    request("{\"green\":1}");
    EXPECT_EQ(told(), std::vector<std::string>{"error: red_light not impl."});
    request("{\"red_light\":\"onx\"}");
    server_->turn();
    EXPECT_EQ(ms_since_start(), 5000u);
    EXPECT_EQ(told(), std::vector<std::string>{"error: red_light_val is not a valid val:onx."});
}

// A client that stopped reading before its reply (the send fails) is
// counted once, as what its request was: a valid request is served (the
// LED changed) and told nowhere, a refused one is told by its own reason,
// one without a request by the time-outs alone.
TEST_F(LedServerTurns, AClientGoneBeforeItsReplyIsCountedOnceAsWhatItWas) {
    kmx_set_red_led(zelmon::kLedDark);
    const int valid = client(), silent = client(), refused = client();
    for (int fd : {valid, silent, refused}) shutdown(fd, SHUT_RD);
    say(valid, "{\"red_light\":\"on\"}", true);
    say(refused, "x", true);
    server_->turn(0);
    server_->turn(0);
    EXPECT_TRUE(red_lit());
    EXPECT_EQ(told(), std::vector<std::string>{"error: on line 1: '[' or '{' expected near 'x'"});
    server_->turn();
    EXPECT_EQ(ms_since_start(), 1000u);
    EXPECT_EQ(told(), std::vector<std::string>{kTimedOut + "1."});
    clock_.advance_us(5000000);
    server_->turn(0);
    EXPECT_EQ(told(), kNone);
}

class Reconcile : public ::testing::Test {
protected:
    const char *hw = "/tmp/hwrevision";
    const char *map = "/tmp/map.conf";
    void SetUp() override { fake_shell().reset(); }
    void given(const std::string &hwrev, const std::string &map_text, const std::string &miner_type) {
        ASSERT_TRUE(kos::write_file_atomic(hw, hwrev));
        ASSERT_TRUE(kos::write_file_atomic(map, map_text));
        fake_shell().answer("/sbin/fw_printenv -n miner_type", miner_type);
        fake_shell().answer("mount", "");
        fake_shell().answer("systemctl restart swupdate", "");
    }
    std::string hwrevision() {
        std::string s;
        kos::read_file(hw, s);
        return s;
    }
    bool rewrote() {
        for (const std::string &c : fake_shell().commands())
            if (c.find("mount") == 0) return true;
        return false;
    }
};

TEST_F(Reconcile, UnmappedTypeIsWrittenAsIs) {
    given("B13 n5.abc\n", "{\"y\":\"n7\"}", "x\n");
    zelmon::reconcile_hwrevision(hw, map);
    EXPECT_EQ(hwrevision(), "B13 x.abc");
    const std::vector<std::string> want{"/sbin/fw_printenv -n miner_type 2>/dev/null\n",
                                        "mount -o rw,remount,dirsync /", "mount -o ro,remount /",
                                        "systemctl restart swupdate"};
    EXPECT_EQ(fake_shell().commands(), want);
}

TEST_F(Reconcile, NothingChangesWithoutAUsableWantedType) {
    struct Case {
        const char *hwrev, *map, *env;
    } cases[] = {
        {"B13 n5+.abc", "{\"x\":\"n5+\"}", "x\n"},  // already so
        {"B13 n5.abc", "{\"x\":5}", "x\n"},          // not a string
        {"B13 n5.abc", "[\"x\"]", "x\n"},            // not an object
        {"B13 n5.abc", "{", "x\n"},                  // not JSON
        {"B13 n5.abc", "{}", ""},                    // miner_type unset
        // A dot or blank would make the file split differently next boot.
        {"B13 n5.abc", "{\"x\":\"n5.1\"}", "x\n"},
        {"B13 n5.abc", "{\"x\":\"n 5\"}", "x\n"},
        // Would not fit the 49 characters: refused rather than cut.
        {"B13 n5.abc", "{\"x\":\"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\"}", "x\n"},
        // No type in the file: nothing to compare with.
        {"", "{}", "x\n"},
        {"B13", "{}", "x\n"},
    };
    for (const Case &c : cases) {
        fake_shell().reset();
        given(c.hwrev, c.map, c.env);
        zelmon::reconcile_hwrevision(hw, map);
        EXPECT_EQ(hwrevision(), c.hwrev) << c.hwrev << " / " << c.map;
        EXPECT_FALSE(rewrote()) << c.hwrev << " / " << c.map;
    }
}

// Only a file whose 50-byte head holds all of its text is rewritten: the
// rest would be lost.
TEST_F(Reconcile, LongFilesAreLeftAndSayWhy) {
    const std::string at_limit = "B13 n5." + std::string(50 - 7, 's');
    const std::string long_line = at_limit + "s";
    const std::string two_lines = "B13 n5.abc\nmore\n";
    for (const std::string &text : {long_line, two_lines, "B13 n5." + std::string(4000, 's')}) {
        fake_shell().reset();
        log_capture_clear();
        given(text, "{\"x\":\"n7\"}", "x\n");
        zelmon::reconcile_hwrevision(hw, map);
        EXPECT_EQ(hwrevision(), text);
        EXPECT_FALSE(rewrote());
        EXPECT_TRUE(log_has_part("left as it is: ")) << text.substr(0, 60);
    }
    EXPECT_TRUE(log_has_part("left as it is: its line is longer than 50 bytes"));
    const std::string fits = at_limit.substr(0, 49);  // the rewrite's own limit
    for (const std::string &text : {fits, fits + "\n", std::string("B13 n5.abc\n \n")}) {
        fake_shell().reset();
        given(text, "{\"x\":\"n7\"}", "x\n");
        zelmon::reconcile_hwrevision(hw, map);
        EXPECT_TRUE(rewrote()) << text;
        EXPECT_EQ(hwrevision().substr(0, 7), "B13 n7.") << text;
    }
}

// Blanks or the newline after a type without a dot do not make it differ.
TEST_F(Reconcile, TrailingWhiteSpaceIsTheSameType) {
    for (const char *text : {"B13 n7\n", "B13 n7 \t\n", "B13 n7  .abc"}) {
        fake_shell().reset();
        given(text, "{\"x\":\"n7\"}", "x\n");
        zelmon::reconcile_hwrevision(hw, map);
        EXPECT_EQ(hwrevision(), text);
        EXPECT_FALSE(rewrote()) << text;
    }
}

TEST(BoardKind, SocInEitherCaseAndUnreadableFile) {
    bool readable = false;
    ASSERT_TRUE(kos::write_file_atomic("/tmp/hw1", "soc n5.b"));
    EXPECT_TRUE(zelmon::board_is_soc("/tmp/hw1", &readable));
    EXPECT_TRUE(readable);
    ASSERT_TRUE(kos::write_file_atomic("/tmp/hw1", "SOC n5.b"));
    EXPECT_TRUE(zelmon::board_is_soc("/tmp/hw1", &readable));
    ASSERT_TRUE(kos::write_file_atomic("/tmp/hw1", "zynq n5.b"));
    EXPECT_FALSE(zelmon::board_is_soc("/tmp/hw1", &readable));
    EXPECT_FALSE(zelmon::board_is_soc("/tmp/no-such-file", &readable));
    EXPECT_FALSE(readable);
}

// The image that was run goes by its own name whatever the folder's
// emptying did (here the shell is a fake that removes nothing); names that
// begin with '.' or '-' are never run, and go by their names too.
TEST(SupplyUpgrade, TheImageRunIsRemovedByItsOwnName) {
    fake_shell().reset();
    for (const char *prefix : {"/bin/power_upgrade", "mount", "rm -rf", "sync"}) fake_shell().answer(prefix, "");
    const std::string dir = "/tmp/psu-upgrade-unit";
    mkdir(dir.c_str(), 0755);
    for (const char *name : {".x.bin", ".bin", "-v.hex", "p.bin"})
        ASSERT_TRUE(kos::write_file_atomic((dir + "/" + name).c_str(), ""));
    zelmon::run_pending_psu_upgrade(dir.c_str());
    const std::vector<std::string> want = {"/bin/power_upgrade 0 p.bin", "mount / -o rw,remount,dirsync",
                                           "rm -rf /opt/psu-upgrade/*", "mount / -o ro,remount",
                                           "sync; /bin/systemctl reboot"};
    EXPECT_EQ(fake_shell().commands(), want);
    EXPECT_NE(access((dir + "/p.bin").c_str(), F_OK), 0);
    for (const char *name : {".x.bin", ".bin", "-v.hex"}) EXPECT_NE(access((dir + "/" + name).c_str(), F_OK), 0) << name;
}

}  // namespace
