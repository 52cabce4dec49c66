// Files in places that others share, end to end: every program that writes
// a file in /tmp (itself or through a command it runs) meets a link planted
// there by another user, and every program that reads a file others may put
// in place, or writes one in /tmp, meets a FIFO there.
// Each case is one machine and one table: what a new source of such files
// needs is a row.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/machine_runner.h"

namespace {

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

const char *kHelpers = R"SH(set -u
wait_for() { for i in $(seq 3000); do eval "$1" && return 0; sleep 0.02; done; echo "TIMEOUT{$1}"; return 1; }
)SH";

// A link at `path`, owned by `owner`, to a file in /config of its own text.
struct Link {
    const char *path, *owner, *writer;
    bool followed;             // the file it leads to is written
    const char *victim_after;  // its text then (without its line end)
    const char *left = "file";  // not followed: what the name holds after the writer
};

// Another user's links in /tmp lead nowhere: the write replaces them. The
// writer's own links, and any link where only root may write, are followed.
const Link kLinks[] = {
    {"/tmp/stats.json", "1000", "zel-monitor", false, nullptr},
    {"/tmp/tuning_step.dat", "1000", "stepctl", false, nullptr},
    {"/tmp/fac_mp", "1000", "stepctl", false, nullptr},
    {"/tmp/mtest", "1000", "boardcheck", false, nullptr},
    {"/tmp/errlog", "1000", "cgminer's error log", false, nullptr},
    {"/tmp/boardtestlog", "1000", "the board self-test", false, nullptr},
    {"/tmp/type", "1000", "zel_chip_type", false, nullptr},
    {"/tmp/chip_nums", "1000", "zel_chip_type", false, nullptr},
    {"/tmp/hwver", "1000", "zel_chip_type", false, nullptr},
    {"/tmp/dev_type", "1000", "zel_chip_type", false, nullptr},
    // The pool history's copies, made by dd; the first one is removed
    // once read.
    {"/tmp/com_pool.info", "1000", "cgminer's pool record", false, nullptr, "none"},
    {"/tmp/psize_1", "1000", "cgminer's pool record", false, nullptr},
    {"/tmp/cold.dat", "0", "stepctl", true, ""},
    {"/etc/hwrevision", "1000", "zel-monitor", true, "zynq n5+.b"},
};

std::string victim(const Link &l) { return std::string("/config/victim.") + (strrchr(l.path, '/') + 1); }

TEST(SharedFiles, PlantedLinksAreReplacedNeverFollowed) {
    std::string script = std::string(kHelpers) + "mkdir -p /config\n";
    for (const Link &l : kLinks) {
        const std::string v = victim(l);
        const std::string text = l.path == std::string("/etc/hwrevision") ? "zynq n5.b" : "victim of " + std::string(l.path);
        script += "printf '%s\\n' '" + text + "' > " + v + "; ln -sfn " + v + " " + l.path + "; chown -h " + l.owner +
                  " " + l.path + "\n";
    }
    std::string owners = "OWNERS", planted = "OWNERS";
    for (const Link &l : kLinks) owners += std::string(" ") + l.owner, planted += std::string(" $(stat -c %u ") + l.path + ")";
    script += "echo \"" + planted + "\"\n";
    // The pool history at its 21st change copies block 0 to block 1.
    script += R"SH(printf '\n' > /tmp/steps
stepctl 1 /tmp/steps >/dev/null 2>&1
boardcheck -s 4 >/dev/null 2>&1
printf 20 > /config/author.au
cgminer --detect-only --chains 8 --chips 68 --record-pool pool-x >/dev/null 2>&1
$KMX_BUILD_DIR/kmx-board-test-probe prepare 4 >/dev/null 2>&1
zel_chip_type 4 0 8 80 /tmp/type /tmp/chip_nums /tmp/hwver /tmp/dev_type >/dev/null 2>&1
zm_start >/run/sim/zm.out 2>&1
wait_for "grep -q 'history started afresh' /run/sim/syslog.log"
zm_stop
)SH";
    for (const Link &l : kLinks)
        script += std::string("printf 'ROW %s %s %s [%s]\\n' ") + l.path + " \"$(stat -c %u " + l.path + " 2>/dev/null)\" " +
                  "$([ -L " + l.path + " ] && echo link || { [ -f " + l.path + " ] && echo file || echo none; }) " +
                  "\"$(head -c 80 " + victim(l) + " | tr -c '[:print:]\\n' '?')\"\n";
    MachineRun r = run_daemon_machine(
        R"({"platform":4,"straps":{"board_code":15},"boards":[{"slot":3,"chip_type":0,"chips":68,"dead":true}],)"
        R"("uboot":{"miner_type":"x"},"files":{"/etc/map.conf":"{\"x\":\"n5+\"}"}})",
        script);
    ASSERT_EQ(r.status, 0) << r.out;
    if (!has(r.out, owners + "\n")) GTEST_SKIP() << "the machine cannot give a file to another user:\n" << r.out;
    ASSERT_FALSE(has(r.out, "TIMEOUT")) << r.out << r.syslog();
    std::vector<std::string> written;
    for (const Link &l : kLinks) {
        const std::string row = std::string("ROW ") + l.path + " ";
        const size_t at = r.out.find(row);
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string line = r.out.substr(at + row.size(), r.out.find('\n', at) - at - row.size());
        if (l.followed) {
            // The link stays; what it leads to holds the writer's text.
            EXPECT_EQ(line, std::string(l.owner) + " link [" + l.victim_after + "]") << l.path << " by " << l.writer;
            continue;
        }
        // The name holds the writer's own file now (or nothing, once the
        // writer removed it); the planted target keeps its text.
        EXPECT_EQ(line.substr(line.find(' ') + 1, strlen(l.left) + 1), std::string(l.left) + " ")
            << l.path << " by " << l.writer << ": " << line;
        if (line.find("[victim of " + std::string(l.path) + "]") == std::string::npos)
            written.push_back(victim(l) + " through " + l.path + " by " + l.writer);
    }
    EXPECT_EQ(written.size(), 0u) << "files outside /tmp written through a planted link:\n"
                                  << [&] {
                                         std::string s;
                                         for (const std::string &w : written) s += "  " + w + "\n";
                                         return s;
                                     }();
}

// A FIFO where a file is read or written, and who meets it: the daemon
// (its report and its history), or a tool given it as an argument, reading
// its own result file before it adds its verdict, or writing its results
// and logs. The daemon runs throughout; each tool's command runs alone.
// `gone_on`: the line a writer logs as it goes on as for a file it could
// not open.
struct Fifo {
    const char *path, *reader, *command;
    const char *gone_on = nullptr;
};
// The pool history's 21st change, which makes both of its copies in /tmp.
constexpr const char kPoolRecord[] =
    "sh -c 'printf 20 > /config/author.au; exec cgminer --detect-only --chips 68 --record-pool pool-x'";
const Fifo kFifos[] = {
    {"/tmp/errcode", "zel-monitor", ""},
    {"/tmp/psu_info", "zel-monitor", ""},
    {"/config/dtu.conf", "zel-monitor", ""},
    {"/config/cgminer.conf", "zel-monitor", ""},
    {"/tmp/stats.json", "zel-monitor", ""},
    {"/tmp/steps.fifo", "stepctl", "stepctl 1 /tmp/steps.fifo"},
    {"/tmp/args.fifo", "boardcheck", "boardcheck -c /tmp/args.fifo"},
    {"/tmp/mtest", "boardcheck", "boardcheck -s 4"},
    {"/tmp/errlog", "cgminer's error log", "cgminer --detect-only --chains 8 --chips 68",
     "open miner error code log file failed!"},
    {"/tmp/boardtestlog", "the board self-test", "$B/kmx-board-test-probe prepare 4", "create board_test file failed!"},
    {"/tmp/hwver", "zel_chip_type", "zel_chip_type 4 0 8 80 /tmp/type /tmp/chip_nums /tmp/hwver /tmp/dev_type",
     "fopen /tmp/hwver failled."},
    // The pool history: the new record as the miner left it, then the
    // copies the 21st change makes (whose new record replaces that FIFO).
    {"/tmp/pool_info.au", "cgminer's pool record", "cgminer --detect-only --chips 68 --record-pool -",
     "failed to open file /tmp/pool_info.au"},
    {"/tmp/com_pool.info", "cgminer's pool record", kPoolRecord, "failed to open file /tmp/com_pool.info"},
    {"/tmp/psize_1", "cgminer's pool record", kPoolRecord, "/tmp/psize_1 not written: block 0 is not copied to block 1"},
};

// Each reader refuses its FIFO with a line and goes on: the daemon reports
// (its settings restored from the default in the FIFO's place), the tools
// end as for a missing file. A reader waiting in the open of a FIFO for a
// writer that never comes is seen by its wait channel, the probe of which
// is checked on a reader known to wait.
TEST(SharedFiles, FifosAreRefusedNeverWaitedOn) {
    std::string script = std::string(kHelpers) + R"SH(B=$KMX_BUILD_DIR
waiting() { for t in /proc/$1/task/*; do cat $t/wchan 2>/dev/null; echo; done | grep -c wait_for_partner; }
alive() { local s; s=$(cut -d' ' -f3 /proc/$1/stat 2>/dev/null) && [ "$s" != Z ] && [ "$s" != X ]; }
mkfifo /tmp/probe; cat /tmp/probe & c=$!
wait_for "[ \$(waiting $c) = 1 ]" && echo "PROBE sees a waiting reader"; kill $c; wait $c 2>/dev/null
printf '%s' '{"enabled":"true","plantId":"7","dtu_ip":"127.0.0.1","dtu_port":"20001","dtu_interval":"10"}' > /etc/dtu.conf.def
echo 1 > /run/sim/flag
$B/kmx-sim-mgmt --port 20001 --connections 1000 --ready /tmp/mgmt.ready &
wait_for '[ -f /tmp/mgmt.ready ]'
mkdir -p /config
)SH";
    std::string tools;
    for (const Fifo &f : kFifos) {
        script += std::string("mkfifo ") + f.path + "\n";
        if (*f.command) tools += std::string("run_tool ") + f.path + " " + f.command + "\n";
    }
    script += R"SH(zm_start >/run/sim/zm.out 2>&1
wait_for '[ $(cat /run/sim/mgmt_reports.jsonl 2>/dev/null | wc -l) -ge 3 ]'
echo "WAITING zel-monitor $(waiting $ZM)"
# Every process of the machine that waits in the open of a FIFO: a tool's
# own threads or a command it runs.
waiters() { local t; for t in /proc/[0-9]*/task/[0-9]*; do grep -qx wait_for_partner $t/wchan 2>/dev/null && { t=${t#/proc/}; echo ${t%%/*}; }; done; }
run_tool() { # FIFO COMMAND...
    local f=$1 w; shift
    "$@" >/dev/null 2>&1 & local p=$!
    while alive $p; do w=$(waiters); [ -z "$w" ] || { echo "WAITING $f"; kill $p $w; break; }; sleep 0.02; done
    wait $p; echo "ENDED $f"
}
)SH" + tools;
    MachineRun r = run_daemon_machine(
        R"({"platform":4,"straps":{"board_code":15},"boards":[{"slot":3,"chip_type":0,"chips":68,"dead":true}],)"
        R"("files":{"/etc/hwrevision":"zynq n5.b\n"}})",
        script);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(has(r.out, "PROBE sees a waiting reader\n")) << r.out;
    EXPECT_FALSE(has(r.out, "TIMEOUT")) << "no reports:\n" << r.out << r.syslog();
    // Threads left waiting on a FIFO, per program: none.
    EXPECT_TRUE(has(r.out, "WAITING zel-monitor 0\n")) << r.out;
    const std::string log = r.syslog();
    for (const Fifo &f : kFifos) {
        if (*f.command) {
            EXPECT_FALSE(has(r.out, std::string("WAITING ") + f.path + "\n")) << f.command << "\n" << r.out;
            EXPECT_TRUE(has(r.out, std::string("ENDED ") + f.path + "\n")) << f.command << "\n" << r.out;
        }
        EXPECT_TRUE(has(log, std::string(f.path) + " refused: it is a FIFO, not a regular file\n"))
            << f.path << " met by " << f.reader << "\n"
            << log;
        if (f.gone_on) {
            EXPECT_TRUE(has(log, f.gone_on)) << f.path << " met by " << f.reader << "\n" << log;
        }
    }
    // Each tool went on as for a missing file.
    EXPECT_TRUE(has(log, "step_num invalid:-1")) << log;
    EXPECT_TRUE(has(log, "[ERROR]:read conf failed!")) << log;
    EXPECT_EQ(r.file("/tmp/mtest"), "{\n    \"4\": \"E0: 1\"\n}") << log;
}

}  // namespace
