// The monitor daemon end to end: the real program runs in the background
// of an emulated machine; the test reads its syslog lines, the files and
// calls it left, and talks to its LED server.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/lock_wait.h"
#include "support/machine_runner.h"

namespace {

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// Text between "<tag>{" and "}<tag>" in the script's output.
std::string section(const std::string &out, const std::string &tag) {
    size_t b = out.find(tag + "{");
    if (b == std::string::npos) return "<missing " + tag + ">";
    b += tag.size() + 1;
    size_t e = out.find("}" + tag, b);
    return e == std::string::npos ? "<unterminated " + tag + ">" : out.substr(b, e - b);
}

std::string machine(const std::string &uboot, const std::string &files) {
    return "{\"platform\":4,\"boards\":[],\"uboot\":{" + uboot + "},\"files\":{" + files + "}}";
}

// Starts the daemon (ZM) with `env` before it, waits for its LED server,
// runs `body`, prints what the test looks at.
MachineRun run_daemon(const std::string &desc, const std::string &body, const std::string &env = "") {
    const std::string client = build_path("led-client");
    const std::string script = "mkdir -p /config/etc/ssh && touch /config/etc/ssh/ssh_host_rsa_key\n" + env +
                               " zm_start >/run/sim/zm.out 2>/run/sim/zm.err\n"
                               "C=" + client + "\n"
                               "$C send '{\"red_light\":\"off\"}' >/dev/null\n" +
                               body +
                               "printf 'HWREV{%s}HWREV' \"$(cat /etc/hwrevision)\"\n"
                               "printf 'KEYMODE{%s}KEYMODE' \"$(stat -c %a /config/etc/ssh/ssh_host_rsa_key)\"\n";
    return run_daemon_machine(desc, script);
}

// The replies as led-client prints them.
const std::string t = "{\"success\": \"true\"}\\0\n", f = "{\"success\": \"false\"}\\0\n";

// The LED cases run the daemon at the board's own pace: its clients, the
// host's programs, are given a request time of the host's second.
MachineRun run_led_clients(const std::string &body) {
    return run_daemon(machine("", "\"/etc/hwrevision\":\"zynq n5.b\\n\""), body, "KMX_TIME_SCALE=1");
}

// Waits until the LED server has told `n` clients refused, timed out or
// ended early, then prints what it told (led-client told).
std::string told(int n) { return "$C told " + std::to_string(n) + " /run/sim/zm.err\n"; }

// What led-client told printed: the clients of each kind and the lines that
// told them, the lines of the server's form of none of the kinds, and the
// first line told.
struct Told {
    size_t refused = 0, timed_out = 0, evicted = 0, refusal_lines = 0, timeout_lines = 0, eviction_lines = 0,
           unknown = 0;
    std::string first;
};

Told told_in(const MachineRun &r) {
    Told n;
    std::istringstream in(section(r.out, "TOLD"));
    in >> n.refused >> n.timed_out >> n.evicted >> n.refusal_lines >> n.timeout_lines >> n.eviction_lines >> n.unknown;
    EXPECT_FALSE(in.fail()) << r.out;
    n.first = section(r.out, "FIRST");
    return n;
}

TEST(MonitorDaemon, NoArgumentPrintsUsageOnly) {
    MachineRun r = run_machine("{}", {"bash", "-c", "zel-monitor; echo \"rc=$?\"; ls /run/sim/calls.log 2>&1 | wc -l"});
    EXPECT_EQ(r.out,
              "USAGE:\n      zel-monitor interval.\n      interval is the button func check interval\nrc=0\n1\n");
    EXPECT_EQ(r.file("/run/sim/calls.log"), "");
    EXPECT_FALSE(has(r.syslog(), "kmx_lib")) << r.syslog();
}

// An interval that is not a positive number would have the button handler
// poll without pause: it is raised to a second. One above a minute would
// leave a press waiting as long (a number past an int's range, as long as
// the clock allows): it is lowered to a minute.
TEST(MonitorDaemon, ButtonIntervalIsBoundedBothWays) {
    const std::string client = build_path("led-client");
    const std::pair<const char *, std::string> runs[] = {
        {"x", "button check interval 0 raised to 1 s"},
        {"61", "button check interval 61 lowered to 60 s"},
        {"99999999999", "button check interval 2147483647 lowered to 60 s"},
    };
    std::string script;
    for (const auto &[arg, line] : runs)
        script += std::string("zm_start ") + arg + " >/dev/null 2>&1\n" + client +
                  " send '{}' >/dev/null\n"
                  "for i in $(seq 500); do grep -q '" + line + "' /run/sim/syslog.log && break; sleep 0.02; done\n"
                  "zm_stop\n";
    MachineRun r = run_daemon_machine(machine("", "\"/etc/hwrevision\":\"zynq n5.b\\n\""), script);
    const std::string log = r.syslog();
    EXPECT_TRUE(has(log, "thread_button_monitor start:0.")) << log;
    for (const auto &[arg, line] : runs) EXPECT_TRUE(has(log, line)) << arg << "\n" << log;
}

// The start's sweep of unfinished copies beside /config/cgminer.conf waits
// for a writer in flight (another program holding the file's lock with its
// new copy not yet renamed): the copy is that writer's, and its change
// stays. A copy left by no writer goes once the lock is free. The sweep is
// over once the LED server answers; the backup keeper may have copied the
// file by then (its backup is no leftover), and the daemon, stopped, leaves
// no write of its own half-way.
TEST(MonitorDaemon, StartupSweepWaitsForAWriterInFlight) {
    const std::string client = build_path("led-client");
    MachineRun r = run_daemon_machine(
        machine("", "\"/etc/hwrevision\":\"zynq n5.b\\n\",\"/config/cgminer.conf\":\"{}\","
                    "\"/config/network/25-wired.network.tmpQw12Er\":\"x\""),
                 "mkdir -p /config/etc/ssh; touch /run/cgminer.conf.lock\n"
         "(flock 9; printf '{\"N5adjust\":\"7\"}' > /config/cgminer.conf.tmpAb12Cd; touch /tmp/held\n"
         " w=0; for i in $(seq 3000); do if " + kWaitsOnLock + "; then w=1; break; fi; sleep 0.01; done\n"
         " echo waiter=$w; mv /config/cgminer.conf.tmpAb12Cd /config/cgminer.conf) 9>/run/cgminer.conf.lock & H=$!\n"
         "while [ ! -f /tmp/held ]; do sleep 0.01; done\n"
         "zm_start >/dev/null 2>&1\n"
         "wait $H\n" + client + " send '{}' >/dev/null\n"
         "zm_stop\n"
         "cat /config/cgminer.conf; echo; ls /config | grep -vxF cgminer.conf.bak; ls /config/network | grep -c tmp; "
         "true\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "waiter=1\n{\"N5adjust\":\"7\"}\ncgminer.conf\netc\nnetwork\n0\n") << r.out;
    EXPECT_TRUE(has(r.syslog(), "removed 1 unfinished copies of /config/network/25-wired.network")) << r.syslog();
}

TEST(MonitorDaemon, StartsAndReconcilesTheMachineType) {
    MachineRun r = run_daemon(machine("\"miner_type\":\"x\"", "\"/etc/hwrevision\":\"zynq n5.b\\n\","
                                                              "\"/etc/map.conf\":\"{\\\"x\\\":\\\"n5+\\\"}\""),
                              "");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string log = r.syslog();
    EXPECT_TRUE(has(log, "kmx_lib local0.err zel_monitor compile time:")) << log;
    EXPECT_TRUE(has(log, "kmx_lib local0.err finish")) << log;
    EXPECT_TRUE(has(log, "open dir hex path:/opt/psu-upgrade/ fail!")) << log;
    EXPECT_EQ(section(r.out, "HWREV"), "zynq n5+.b");
    EXPECT_EQ(section(r.out, "KEYMODE"), "600");
    // Root writable only around the rewrite, then the updater restarted.
    const std::string calls = r.file("/run/sim/calls.log");
    size_t rw = calls.find("mount -o rw,remount,dirsync /\n");
    size_t ro = calls.find("mount -o ro,remount /\n");
    size_t restart = calls.find("systemctl restart swupdate\n");
    ASSERT_NE(rw, std::string::npos) << calls;
    ASSERT_NE(ro, std::string::npos) << calls;
    ASSERT_NE(restart, std::string::npos) << calls;
    EXPECT_LT(rw, ro);
    EXPECT_LT(ro, restart);
}

TEST(MonitorDaemon, MatchingTypeLeavesTheFileAlone) {
    MachineRun r = run_daemon(machine("\"miner_type\":\"x\"", "\"/etc/hwrevision\":\"zynq n5+.b\\n\","
                                                              "\"/etc/map.conf\":\"{\\\"x\\\":\\\"n5+\\\"}\""),
                              "");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(section(r.out, "HWREV"), "zynq n5+.b");
    EXPECT_FALSE(has(r.file("/run/sim/calls.log"), "mount")) << r.file("/run/sim/calls.log");
}

TEST(MonitorDaemon, PendingSupplyUpgradeRunsThenEmptiesAndReboots) {
    const std::string body = "printf 'UPG{%s}UPG' \"$(ls /opt/psu-upgrade | wc -l)\"\n";
    const std::string script = "mkdir -p /opt/psu-upgrade && touch /opt/psu-upgrade/readme.txt "
                               "'/opt/psu-upgrade/x.bin;power_upgrade owned' && ";
    // The image is laid down before the daemon starts.
    MachineRun r = run_daemon_machine(
        machine("", "\"/etc/hwrevision\":\"zynq n5.b\\n\",\"/opt/psu-upgrade/p.bin\":\"\""),
        script + "zm_start >/dev/null 2>&1; " + build_path("led-client") + " send '{}' >/dev/null; " + body);
    ASSERT_EQ(r.status, 0) << r.out;
    // The watchdog feeder and the status checker read and set U-Boot
    // variables meanwhile.
    const std::string all = r.file("/run/sim/calls.log");
    std::string calls;
    for (size_t b = 0, e; (e = all.find('\n', b)) != std::string::npos; b = e + 1)
        if (all.compare(b, 3, "fw_") != 0) calls += all.substr(b, e + 1 - b);
    EXPECT_TRUE(has(calls, "power_upgrade 0 p.bin\nmount / -o rw,remount,dirsync\nmount / -o ro,remount\n"
                           "sync\nsystemctl reboot\n"))
        << calls;
    // A name that would run a command never reaches the shell.
    EXPECT_FALSE(has(calls, "owned")) << calls;
    EXPECT_EQ(section(r.out, "UPG"), "0");
    EXPECT_TRUE(has(r.syslog(), "bin file:p.bin")) << r.syslog();
}

TEST(MonitorDaemon, SupplyImageNamedLikeAnOptionOrHiddenIsRefused) {
    // Only images whose names begin with '-' (an option to the upgrade
    // program) or '.' (missed by the folder's emptying, so run at every
    // start): none reaches the upgrade program, no reboot; each is removed
    // by its name, with one line.
    const std::string body = "printf 'UPG{%s}UPG' \"$(ls -A /opt/psu-upgrade)\"\n";
    MachineRun r = run_daemon_machine(
        machine("", "\"/etc/hwrevision\":\"zynq n5.b\\n\",\"/opt/psu-upgrade/--help.bin\":\"\","
                    "\"/opt/psu-upgrade/-v.hex\":\"\",\"/opt/psu-upgrade/.x.bin\":\"\","
                    "\"/opt/psu-upgrade/.bin\":\"\",\"/opt/psu-upgrade/notes.txt\":\"\""),
        "zm_start >/dev/null 2>&1; " + build_path("led-client") + " send '{}' >/dev/null; " + body);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string calls = r.file("/run/sim/calls.log");
    EXPECT_FALSE(has(calls, "power_upgrade")) << calls;
    EXPECT_FALSE(has(calls, "reboot")) << calls;
    // Writable while they go (other threads' U-Boot reads may come between).
    EXPECT_TRUE(has(calls, "mount / -o rw,remount,dirsync\n")) << calls;
    EXPECT_LT(calls.find("mount / -o rw,remount,dirsync\n"), calls.find("mount / -o ro,remount\n")) << calls;
    EXPECT_EQ(section(r.out, "UPG"), "notes.txt");
    const std::string log = r.syslog();
    for (const char *name : {"--help.bin", "-v.hex", ".x.bin", ".bin"}) {
        const std::string line = std::string("image name refused:") + name + ", removed";
        EXPECT_TRUE(has(log, line)) << log;
        EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    }
}

TEST(MonitorDaemon, LedServerDrivesTheRedLed) {
    const std::string body =
        "$C send '{\"red_light\":\"on\"}'; printf 'ON{%s}ON' \"$(\"$KMX_BUILD_DIR\"/kmx-sim peek 0x43C00024)\"\n"
        "$C send '{\"red_light\":\"of\"}'; printf 'OFF{%s}OFF' \"$(\"$KMX_BUILD_DIR\"/kmx-sim peek 0x43C00024)\"\n"
        "$C send '{\"red_light\":\"\"}'; printf 'EMPTY{%s}EMPTY' \"$(\"$KMX_BUILD_DIR\"/kmx-sim peek 0x43C00024)\"\n"
        "$C send '{\"red_light\":\"off\"}' >/dev/null\n"
        "$C send '{\"red_light\":\"tw\"}'; printf 'TW{%s}TW' \"$(\"$KMX_BUILD_DIR\"/kmx-sim peek 0x43C00024)\"\n"
        // A value that would forge a line of its own, as an escaped JSON
        // text and as raw bytes the parser refuses.
        "$C send '{\"red_light\":\"\\u001b[2K\\r\\nfake: zel-monitor started\\n\"}'\n"
        "$C post \"$(printf '{\"red_light\":\\033[2K\\r\\nfake: zel-monitor started\\n}')\"\n"
        "$C send '{\"red_light\":\"onx\"}'\n"
        "$C send 'not json'\n"
        "$C send '{\"green\":\"on\"}'\n"
        "$C send '{\"red_light\":1}'\n"
        "$C send ''\n" + told(7);
    MachineRun r = run_led_clients(body);
    ASSERT_EQ(r.status, 0) << r.out;
    // The red LED is bit 10, active low: clear while lit.
    EXPECT_EQ(section(r.out, "ON"), "0x00000000") << r.out;
    EXPECT_TRUE(has(r.out, t + "ON{")) << r.out;
    EXPECT_EQ(section(r.out, "OFF"), "0x00000400") << r.out;
    EXPECT_EQ(section(r.out, "EMPTY"), "0x00000000") << r.out;
    EXPECT_EQ(section(r.out, "TW"), "0x00000400") << r.out;
    EXPECT_TRUE(has(r.out, "}TW" + f + f + f + f + f + f + f + "TOLD{")) << r.out;
    // The first refusal is told at once by its own line; the second starts
    // the next line, alone or with the count of those after it. The request's
    // bytes come out escaped, never as a control or a line of their own.
    const std::string err = r.file("/run/sim/zm.err");
    EXPECT_TRUE(has(err, "error: red_light_val is not a valid val:\\x1b[2K\\x0d\\x0afake: zel-monitor started\\x0a.\n"))
        << err;
    EXPECT_TRUE(has(err, "error: on line 1: invalid token near '\\x1b'\n")) << err;
    EXPECT_EQ(err.find_first_of("\r\x1b"), std::string::npos) << err;
    EXPECT_FALSE(has(err, "\nfake: ")) << err;
    // Six refused, and "not json", never whole, at its deadline.
    const Told n = told_in(r);
    EXPECT_EQ(n.refused, 6u) << err;
    EXPECT_EQ(n.timed_out, 1u) << err;
    // Each message is a line of its own.
    const std::string out = r.file("/run/sim/zm.out");
    EXPECT_TRUE(has(out, "red_light_val is on.\n")) << out;
    EXPECT_TRUE(has(out, "red_light_val is off.\n")) << out;
    EXPECT_TRUE(has(out, "red_light_val is twinkle(not impl).\n")) << out;
}

// A request that arrives in two segments is read whole; one that never
// completes is refused once its short deadline passes, and an idle client
// does not hold the next one for long.
TEST(MonitorDaemon, LedServerReadsSplitRequests) {
    const std::string body =
        "$C split '{\"red_light\":\"on\"}' 200; printf 'SPLIT{%s}SPLIT' \"$(\"$KMX_BUILD_DIR\"/kmx-sim peek 0x43C00024)\"\n"
        "$C split '{\"red_light\":\"off\"}' 3000\n"
        "$C idle >/tmp/idle & idle=$!\n"
        "for i in $(seq 3000); do grep -q idle /tmp/idle && break; sleep 0.01; done\n"
        "$C send '{\"red_light\":\"off\"}'; kill $idle\n";
    MachineRun r = run_led_clients(body);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(section(r.out, "SPLIT"), "0x00000000") << r.out;  // lit
    EXPECT_TRUE(has(r.out, t + "SPLIT{")) << r.out;
    EXPECT_TRUE(has(r.out, "}SPLIT" + f + t + "HWREV")) << r.out;
}

// A second daemon refuses to start beside the first and says why; copies
// an interrupted replace left beside the daemon's files are gone once it runs.
// Looked at once it is stopped: the backup keeper's own copies in flight
// are no leftovers, and a stopped daemon leaves none.
TEST(MonitorDaemon, SingleInstanceAndNoLeftovers) {
    const std::string body = "zel-monitor 1 >/tmp/second.out 2>&1; echo \"rc2=$?\"; cat /tmp/second.out\n"
                             "zm_stop\n"
                             "printf 'LS{%s}LS' \"$(ls /config /config/network | tr '\\n' ' ')\"\n";
    MachineRun r = run_daemon(machine("", "\"/etc/hwrevision\":\"zynq n5.b\\n\","
                                          "\"/config/cgminer.conf\":\"{}\","
                                          "\"/config/cgminer.conf.tmpAbC123\":\"{\","
                                          "\"/config/dtu.conf.tmpQQQQQQ\":\"\","
                                          "\"/config/network/25-wired.network.tmp9z9z9z\":\"\","
                                          "\"/config/network/25-wired.network\":\"DHCP=yes\\n\""),
                              body);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "rc2=1\nzel-monitor is already running (/run/zel-monitor.lock is held), this one exits\n"))
        << r.out;
    EXPECT_TRUE(has(r.syslog(), "zel-monitor is already running")) << r.syslog();
    const std::string ls = section(r.out, "LS");
    EXPECT_FALSE(has(ls, ".tmp")) << ls;
    EXPECT_TRUE(has(ls, "cgminer.conf ")) << ls;
    EXPECT_TRUE(has(ls, "25-wired.network ")) << ls;
    // Only one daemon's start-up ran.
    size_t starts = 0;
    const std::string log = r.syslog();
    for (size_t p = log.find("zel_monitor compile time:"); p != std::string::npos;
         p = log.find("zel_monitor compile time:", p + 1))
        starts++;
    EXPECT_EQ(starts, 1u) << log;
}

// One client must not stop or stall the server for the others.
TEST(MonitorDaemon, LedServerSurvivesHostileClients) {
    const std::string body = "$C pad 1023; $C pad 1024; $C pad 5000 >/dev/null\n"
                             "$C reset; $C reset\n"
                             "$C idle >/tmp/idle & idle=$!\n"
                             "for i in $(seq 3000); do grep -q idle /tmp/idle && break; sleep 0.01; done\n"
                             "$C send '{\"red_light\":\"on\"}'; kill $idle\n"
                             // An unfinished request is answered at its deadline;
                             // thirty more that end early, each with a reset
                             // beside it, leave the server as it was.
                             "$C send 'x' >/dev/null\n"
                             "for i in $(seq 30); do $C post 'x' >/dev/null; $C reset; done\n"
                             "$C send '{\"red_light\":\"off\"}'\n" + told(34);
    MachineRun r = run_led_clients(body);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, t + f + t + t + "TOLD{")) << r.out;
    // The daemon's stderr also takes what the programs its other threads
    // run say (fw_printenv, ps), at any moment: the server's own lines are
    // read without them. The first refusal is told at once by its own line.
    const std::string all = r.file("/run/sim/zm.err");
    const Told n = told_in(r);
    EXPECT_EQ(n.first, "ZEL_RECV_BUF_SIZE is too small.") << all;
    // Two too long, thirty "x", the idle client ended empty or at its
    // deadline, the unfinished "x" at its deadline (which says so rather
    // than reading as an empty request); the resets beside them end in a
    // refusal each, told with the others. No line of another form.
    EXPECT_GE(n.timed_out, 1u) << all;
    EXPECT_LE(n.timed_out, 2u) << all;
    EXPECT_GE(n.refused + n.timed_out, 34u) << all;
    EXPECT_LE(n.refused + n.timed_out, 34u + 32u) << all;
    EXPECT_EQ(n.eviction_lines + n.unknown, 0u) << all;
}

// Clients that connect and send nothing do not hold a valid request: it is
// answered while they wait, each of them gets the false reply at its own
// deadline (or at once, the oldest first, when more wait than the server
// keeps). How soon is the benchmark's to measure (BM_LedServerBehindIdleClients);
// here the answer must come well before a server that served the idle
// clients first could give it, a second each, however loaded the host.
TEST(MonitorDaemon, LedServerIdleClientsHoldNoOne) {
    constexpr int kLoadedHostMs = 10000;
    const auto round = [](const std::string &tag, int idle) {
        const std::string n = std::to_string(idle);
        // One connection at a time: a burst would overflow the listening
        // socket's short backlog, and a client whose handshake the host
        // dropped there would wait for ever.
        return "pids=; for i in $(seq " + n + "); do $C hold >/tmp/" + tag + ".$i & pids=\"$pids $!\"\n"
               "  for w in $(seq 15000); do [ -s /tmp/" + tag + ".$i ] && break; sleep 0.002; done; done\n"
               "s=$(date +%s%N); $C send '{\"red_light\":\"on\"}' >/tmp/" + tag + "; e=$(date +%s%N)\n"
               "wait $pids\n"
               "printf '" + tag + "{%s %s %s}" + tag + "' \"$(( (e - s) / 1000000 < " + std::to_string(kLoadedHostMs) +
               " ))\" \"$(cat /tmp/" + tag + ")\" \"$(cat /tmp/" + tag + ".* | grep -cF '{\"success\": \"false\"}\\0')\"\n";
    };
    MachineRun r = run_led_clients(round("A", 20) + round("B", 70) + told(90));
    ASSERT_EQ(r.status, 0) << r.out;
    // Answered within the budget (1), true, and every idle client refused.
    EXPECT_EQ(section(r.out, "A"), "1 {\"success\": \"true\"}\\0 20") << r.out;
    EXPECT_EQ(section(r.out, "B"), "1 {\"success\": \"true\"}\\0 70") << r.out;
    const Told n = told_in(r);
    EXPECT_EQ(n.timed_out + n.evicted, 90u) << r.file("/run/sim/zm.err");
}

// Clients that all run into their deadline together are told in one line a
// second at most, with their count. Those still waiting when the clients
// close (a server slower than 2.5 s for its second) read as empty requests.
TEST(MonitorDaemon, LedServerTimeOutsAreToldOnceASecond) {
    MachineRun r = run_led_clients("s=$(date +%s%N); $C flood 40 2500 >/dev/null\n" + told(40) +
                                   "e=$(date +%s%N); printf 'MS{%s}MS' $(( (e - s) / 1000000 ))\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string err = r.file("/run/sim/zm.err");
    const Told n = told_in(r);
    EXPECT_EQ(n.timed_out + n.refused, 40u) << err;
    EXPECT_EQ(n.evicted, 0u) << err;
    const long ms = std::stol(section(r.out, "MS"));
    EXPECT_GE(n.timeout_lines, 1u) << err;
    EXPECT_LE(n.timeout_lines, size_t(1 + ms / 1000)) << ms << "\n" << err;
}

// A connection flood: each client is answered false once, at its request
// time or, more than 64 waiting, to make room for a newer one; both told in
// one line a second at most; a valid request after it is answered. How
// many are ended to make room depends on how fast the host lets the server
// take them: the bound of 64 and the second are the in-process cases'
// (LedServerTurns), on a clock the test moves. Those still waiting when the
// clients close read as empty requests: 64 at most.
TEST(MonitorDaemon, LedServerFloodIsToldOnceASecond) {
    MachineRun r = run_led_clients("s=$(date +%s%N); $C flood 400 2500 >/dev/null\n" + told(400) +
                                   "e=$(date +%s%N)\n"
                                   "$C send '{\"red_light\":\"on\"}'\n"
                                   "printf 'MS{%s}MS' $(( (e - s) / 1000000 ))\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, t + "MS{")) << r.out;
    const std::string err = r.file("/run/sim/zm.err");
    const Told n = told_in(r);
    EXPECT_EQ(n.timed_out + n.evicted + n.refused, 400u) << err;
    EXPECT_LE(n.refused, 64u) << err;
    EXPECT_LE(n.evicted, 400u - 64u) << err;  // the last 64 are never followed
    EXPECT_EQ(n.unknown, 0u) << err;
    // The flood and its 2.5 s wait: one line of each kind at its first
    // client, then one a second at most.
    const long ms = std::stol(section(r.out, "MS"));
    EXPECT_GE(n.timeout_lines + n.eviction_lines, 1u) << err;
    EXPECT_LE(n.timeout_lines, size_t(1 + ms / 1000)) << ms << "\n" << err;
    EXPECT_LE(n.eviction_lines, size_t(1 + ms / 1000)) << ms << "\n" << err;
}

// A burst of requests cut short, as one client on the network can send:
// each is refused and counted, told in one line a second at most with the
// first one's reason, however long the host takes for the burst. Each
// request is whole at the server before the server's process may take it
// (led-client junk holds the process meanwhile), so none can run into its
// request time at any pace of the host; the request time itself, and the
// second to the millisecond, are the in-process cases' (LedServerTurns).
// The burst lasts four seconds at least: lines told twice as often would
// outnumber the bound whatever the host's pace.
TEST(MonitorDaemon, LedServerRefusalsAreToldOnceASecond) {
    MachineRun r = run_led_clients("s=$(date +%s%N); $C junk 1000 $ZM 4000\n" + told(1000) +
                                   "e=$(date +%s%N); printf 'MS{%s}MS' $(( (e - s) / 1000000 ))\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "answered 1000\n")) << r.out;
    const std::string err = r.file("/run/sim/zm.err");
    const Told n = told_in(r);
    EXPECT_EQ(n.refused, 1000u) << err;
    EXPECT_EQ(n.timed_out + n.evicted + n.unknown, 0u) << err;
    const long ms = std::stol(section(r.out, "MS"));
    // The first line at the first five, then one a second at most (and
    // one more for the host's clock against the daemon's).
    EXPECT_GE(n.refusal_lines, 2u) << err;
    EXPECT_LE(n.refusal_lines, size_t(2 + ms / 1000)) << ms << "\n" << err;
    const std::string why = "error: on line 1: premature end of input near '\"red_l'\n";
    EXPECT_TRUE(has(err, why)) << err;
    EXPECT_TRUE(has(err, ", the first: " + why)) << err;
}

}  // namespace
