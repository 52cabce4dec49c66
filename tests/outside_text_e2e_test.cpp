// Outside text in the logs, end to end: every text the system reads from
// outside (settings files, U-Boot values, the files others may write in
// /tmp, what the miner, the management server and LED clients send, the
// command outputs it reads, the tools' arguments) carries control bytes and
// bytes from 0x80 up, and the daemon, its reports and each tool are driven
// through the paths that log them. No such byte may reach a log raw: the
// syslog, the programs' standard output and error, the error log.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "support/machine_runner.h"

namespace {

// One source of outside text. `plant` is a line of the machine's script
// that puts the source's hostile value in place (the helpers are below);
// `logged`: the programs log the source's value, so its tag must show,
// escaped, in some log (a source the run no longer reaches is noticed).
// A new source of outside text gets its line here.
struct Source {
    const char *what;
    const char *plant;
    bool logged;
};

const Source kSources[] = {
    // The report server's settings, read before each report: the first
    // file keeps the daemon reporting to the stand-in server, the second
    // sends it nowhere, the third disables the link.
    {"dtu.conf enabled", "dtu enabled true true @", false},
    {"dtu.conf nucTransfer", "dtu nucTransfer true true @", false},
    {"dtu.conf nuc_ip", "dtu nuc_ip 127.0.0.1 @ @", true},
    {"dtu.conf nuc_port", "dtu nuc_port 20002 @ @", true},
    {"dtu.conf dtu_interval", "dtu dtu_interval 10 @ @", true},
    {"dtu.conf plantId", "dtu plantId @ @ @", true},
    {"dtu.conf nuc_mac", "dtu nuc_mac @ @ @", true},
    {"dtu.conf dtu_name", "dtu dtu_name @ @ @", true},
    {"dtu.conf dtu_ip", "dtu dtu_ip @ @ @", true},
    {"dtu.conf dtu_port", "dtu dtu_port @ @ @", true},
    {"dtu.conf compressed", "dtu compressed @ @ @", false},
    {"dtu.conf encrypted", "dtu encrypted @ @ @", false},
    {"dtu.conf.def", "file /etc/dtu.conf.def", false},
    // Other settings files.
    {"cgminer.conf pool url", "json /config/cgminer.conf '{\"pools\":[{\"url\":\"'$j'\",\"user\":\"u\",\"pass\":\"p\"}]}'", false},
    {"cgminer.conf pool user", "json /config/cgminer.conf '{\"pools\":[{\"url\":\"u\",\"user\":\"'$j'\",\"pass\":\"p\"}]}'", false},
    {"cgminer.conf work mode", "json /config/cgminer.conf '{\"N5factory\":\"'$j'\",\"pools\":[]}'", false},
    {"/etc/cgminer.conf", "json /etc/cgminer.conf '{\"pools\":[{\"url\":\"'$j'\",\"user\":\"'$j'\",\"pass\":\"'$j'\"}]}'", false},
    {"/config/cg.conf", "file /config/cg.conf", true},
    {"/etc/map.conf", "json /etc/map.conf '{\"'$j'\":\"'$j'\"}'", false},
    {"/etc/hwrevision type", "printf 'zynq %s.b\\n' \"$(hostile $t | tr -d '\\n')\" > /etc/hwrevision", false},
    {"/etc/fwrevision", "file /etc/fwrevision", false},
    {"network file", "file /config/network/25-wired.network", false},
    {"INI status file", "file /miners/status.ini", false},
    {"INI event file", "file /events/events.ini", false},
    // U-Boot values (one line each: no line feed, no NUL).
    {"U-Boot image_flag", "uboot image_flag", true},
    {"U-Boot version_a", "uboot version_a", false},
    {"U-Boot hwver", "uboot hwver", true},
    {"U-Boot dev_type", "uboot dev_type", false},
    {"U-Boot miner_type", "uboot miner_type", true},
    {"U-Boot recovery_status", "uboot recovery_status", false},
    {"U-Boot standby", "uboot standby", false},
    {"U-Boot watchdog", "uboot watchdog", false},
    {"U-Boot bootflag", "uboot bootflag", false},
    {"U-Boot file_corrupted", "uboot file_corrupted", false},
    {"U-Boot no_board_test", "uboot no_board_test", false},
    {"U-Boot dtu_name", "uboot dtu_name", false},
    {"U-Boot dtu_ip", "uboot dtu_ip", false},
    {"U-Boot dtu_port", "uboot dtu_port", false},
    {"U-Boot dtu_interval", "uboot dtu_interval", false},
    // Files in /tmp that other programs may write.
    {"/tmp/hwver", "file /tmp/hwver", false},
    {"/tmp/errcode", "file /tmp/errcode", false},
    {"/tmp/errchain", "file /tmp/errchain", false},
    {"/tmp/errlog", "file /tmp/errlog; stat -c %s /tmp/errlog > /run/sim/errlog.planted", false},
    {"/tmp/psu_info", "file /tmp/psu_info", false},
    {"/tmp/stats.json", "file /tmp/stats.json", false},
    {"/tmp/watchdog", "file /tmp/watchdog", false},
    {"/tmp/mtest", "file /tmp/mtest", false},
    {"/tmp/boardtestlog", "file /tmp/boardtestlog", false},
    // The miner's API: texts in its answers, then answers that are no JSON.
    {"miner stats text", "api stats '{\"STATUS\":[{\"STATUS\":\"'$j'\"}],\"STATS\":[{\"Chain ID\":0,\"Type\":\"'$j'\",\"Temp\":\"'$j'\"}]}'", false},
    {"miner devs texts", "api devs '{\"DEVS\":[{\"ASC\":0,\"MHS 5m\":1,\"Power Vendor\":\"'$j'\",\"Power Version\":\"'$j'\"}]}'", false},
    {"miner pools url", "api pools '{\"POOLS\":[{\"POOL\":0,\"URL\":\"stratum+tcp://'$j':3333\",\"Stratum Active\":true}]}'", false},
    {"miner answer, no JSON", "raw_api stats", false},
    // The management server's replies.
    {"server reply run mode", "reply '{'$ID',\"cmd\":9,\"data\":{\"N5adjust\":\"1\",\"N5factory\":\"'$j'\"}}'", true},
    {"server reply pools", "reply '{'$ID',\"cmd\":1,\"data\":[{\"url\":\"'$j'\",\"user\":\"'$j'\",\"pass\":\"'$j'\"}]}'", false},
    {"server reply ip", "reply '{\"plantId\":0,\"ip\":\"'$j'\",\"mac\":\"02:00:c0:00:02:0a\",\"src_id\":2,\"dst_id\":1,\"cmd\":5}'", true},
    {"server reply mac", "reply '{\"plantId\":0,\"ip\":\"192.0.2.10\",\"mac\":\"'$j'\",\"src_id\":2,\"dst_id\":1,\"cmd\":5}'", true},
    // LED clients.
    {"LED request value", "led post '{\"red_light\":\"'$j'\"}'", true},
    {"LED request, no JSON", "led post \"$v\"", false},
    // Outputs of commands the system reads.
    {"free's output", "printf 'total\\nMem: 256 %s\\n' \"$v\" > /run/sim/free.txt", true},
    {"curl's output", "file /run/sim/curl.out", false},
    {"ps's output", "printf ' 1 root 0 S cgminer\\n 2 root 0 S swupdate\\n 3 root 0 S %s\\n' \"$v\" > /run/sim/ps.txt", false},
    // The tools' arguments.
    {"zel-monitor's name", "tool bash -c 'exec -a \"$0\" zel-monitor' \"$v\"", true},
    {"zel-monitor's interval", "zm_arg=$v", false},
    {"zel_chip_type's number", "tool zel_chip_type \"$v\" 0 8 80 a b c d", true},
    {"zel_chip_type's paths", "tool zel_chip_type 4 0 8 80 /run/sim/no/\"$v\" /run/sim/no/\"$v\" /run/sim/no/\"$v\" /run/sim/no/\"$v\"", true},
    {"zel_test's argument", "tool zel_test \"$v\"", true},
    {"zel_fan's name", "tool bash -c 'exec -a \"$0\" zel_fan' \"$v\"", true},
    {"zel_fan's duty", "tool zel_fan \"$v\"", true},
    {"stepctl's number", "tool stepctl \"$v\"", true},
    {"stepctl's steps file", "file /tmp/steps; tool stepctl 1 /tmp/steps", true},
    {"boardcheck's chain", "tool boardcheck -s \"$v\"", true},
    {"boardcheck's option letters", "tool boardcheck \"-$v\"", true},
    {"boardcheck's arguments file", "file /tmp/bc.conf; tool boardcheck -c /tmp/bc.conf", true},
    {"filemend", "tool filemend", false},
};

// The helpers the sources' lines use, then the run. $t is the source's tag
// and $v its hostile text; $j the same inside a JSON string.
const char kPrelude[] = R"SH(set -u
B=$KMX_BUILD_DIR
O=/run/sim/out
mkdir -p $O /tmp/api /tmp/api2 /config/network /config/etc/ssh /miners /events
echo 'nameserver 127.0.0.1' > /etc/resolv.conf
: > /run/sim/uboot.env
ID='"plantId":0,"ip":"192.0.2.10","mac":"02:00:c0:00:02:0a","src_id":2,"dst_id":1'
d1=() d2=() d3=() replies=() leds=() tools=() zm_arg=1
# The hostile text: an escape sequence, bytes from 0x80 up, a line break
# and a forged line after it.
hostile() { printf '%s\033[2K\200\377\r\nFORGED' "$1"; }
dtu() { local k=$1 i=0 x; shift; for x in "$@"; do i=$((i + 1)); [ "$x" = @ ] && x=$j; local -n d=d$i; d+=("\"$k\":\"$x\""); unset -n d; done; }
# A file of the hostile text, a NUL and more after it.
file() { { hostile $t; printf '\000after\n'; } > "$1"; }
json() { printf '%s' "$2" > "$1"; }
uboot() { printf '%s=%s\n' "$1" "$(hostile $t | tr -d '\n')" >> /run/sim/uboot.env; }
api() { printf '%s' "$2" > /tmp/api/$1; }
raw_api() { { hostile $t; printf '\000'; } > /tmp/api2/$1; }
reply() { replies+=("$1"); }
led() { leds+=("$(printf '%q ' "$@")"); }
tool() { tools+=("$(printf '%q ' "$@")"); }
wait_for() { for i in $(seq 3000); do eval "$1" && return 0; sleep 0.02; done; echo "TIMEOUT{$1}"; return 1; }
logged() { grep -qa "$1" /run/sim/syslog.log; }
)SH";

const char kRun[] = R"SH(
join() { local IFS=,; echo "{$*}"; }
join "${d1[@]}" > /config/dtu.conf
# Each reply on a connection of its own: a reply that fails its checks ends
# the connection's reading.
for r in "${replies[@]}"; do printf '%s\n---\n' "$r"; done > /tmp/mgmt.script
echo 1 > /run/sim/flag
$B/kmx-test-api-peer --dir /tmp/api --ready /tmp/api.ready & peer=$!
$B/kmx-sim-mgmt --port 20002 --connections ${#replies[@]} --script /tmp/mgmt.script --ready /tmp/mgmt.ready & mgmt=$!
wait_for '[ -f /tmp/api.ready ] && [ -f /tmp/mgmt.ready ]'
zm_start "$zm_arg" >$O/zel-monitor 2>&1
for l in "${leds[@]}"; do eval "$B/led-client $l" >>/run/sim/led-client.out 2>&1; done
# Every reply taken, then ten failed connects switch to the other server.
wait_for '! kill -0 $mgmt 2>/dev/null'
wait_for 'logged "switch from Nuc server"'
# The second settings file, and answers that are no JSON.
join "${d2[@]}" > /config/dtu.conf.new; mv /config/dtu.conf.new /config/dtu.conf
cp /tmp/api2/* /tmp/api/
wait_for 'logged "NUC transfer enabled, but get NUC IP failed"'
n=$(grep -ac 'parse_api_answer' /run/sim/syslog.log)
wait_for '[ $(grep -ac parse_api_answer /run/sim/syslog.log) -gt $n ]'
join "${d3[@]}" > /config/dtu.conf.new; mv /config/dtu.conf.new /config/dtu.conf
wait_for 'logged "dtu not enabled"'
zm_running && echo "DAEMON alive"
zm_stop
kill $peer
i=0
for c in "${tools[@]}"; do i=$((i + 1)); eval "$c" >$O/tool.$i 2>&1 </dev/null; done
echo "RUN done"
)SH";

std::string script() {
    std::string s = kPrelude;
    char tag[8];
    int i = 0;
    for (const Source &src : kSources) {
        snprintf(tag, sizeof tag, "Q%02d", ++i);
        s += std::string("t=") + tag + "; v=$(hostile $t); j=\"$t\"'\\u001b[2K\\u0080\\u00ff\\r\\nFORGED'\n" +
             src.plant + "\n";
    }
    return s + kRun;
}

// Lines of `text` that carry a byte from outside raw: a control byte other
// than the tab, a carriage return and the line's own end (the programs' own
// texts have those), a byte from 0x80 up, or the forged
// line after a line break that was not escaped (in the syslog, the
// receiver shows a raw line feed as a backslash and 'n', after which the
// forged text follows; a backslash of the text itself is doubled).
std::vector<std::string> raw_lines(const std::string &text) {
    std::vector<std::string> raw;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        bool bad = false;
        for (unsigned char c : line) bad |= (c < 0x20 && c != '\t' && c != '\r') || c >= 0x7f;
        for (size_t f = line.find("FORGED"); !bad && f != std::string::npos; f = line.find("FORGED", f + 1)) {
            if (f == 0 || line[f - 1] == '\r') bad = true;
            else if (f >= 4 && line.compare(f - 4, 4, "\\x0a") == 0) continue;
            else if (line[f - 1] == 'n') {
                size_t slashes = 0;
                while (f >= 2 + slashes && line[f - 2 - slashes] == '\\') slashes++;
                bad = slashes % 2 == 1;
            }
        }
        if (bad) raw.push_back(line);
        start = end + 1;
    }
    return raw;
}

std::string shown(const std::string &line) {
    std::string out;
    for (unsigned char c : line) {
        char b[8];
        snprintf(b, sizeof b, c < 0x20 || c >= 0x7f ? "<%02x>" : "%c", c);
        out += b;
    }
    return out;
}

TEST(OutsideText, NoByteFromOutsideReachesAnyLogRaw) {
    const MachineRun r = run_daemon_machine(
        R"({"platform":4,"boards":[{"slot":0,"chip_type":0,"chips":80}],"files":{"/etc/hwrevision":"zynq n5.b\n"}})",
        script());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("DAEMON alive"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("RUN done"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("TIMEOUT"), std::string::npos) << r.out;

    // Every log of the run: the syslog, the error log after what was
    // planted in it, and each program's standard output and error.
    const std::string errlog = r.file("/tmp/errlog");
    const size_t planted = std::stoul("0" + r.file("/run/sim/errlog.planted"));
    std::map<std::string, std::string> logs = {{"syslog", r.syslog()},
                                               {"/tmp/errlog", errlog.substr(std::min(planted, errlog.size()))}};
    for (const auto &f : std::filesystem::directory_iterator(r.keep + "/sim/out"))
        logs[f.path().filename()] = r.file("/run/sim/out/" + f.path().filename().string());
    size_t total = 0;
    std::string all;
    for (const auto &[name, text] : logs) {
        const std::vector<std::string> raw = raw_lines(text);
        total += raw.size();
        std::set<std::string> kinds;  // a few different ones
        for (size_t i = 0; i < raw.size() && kinds.size() < 8; i++) kinds.insert("  " + shown(raw[i]) + "\n");
        std::string sample;
        for (const std::string &k : kinds) sample += k;
        EXPECT_TRUE(raw.empty()) << name << ": " << raw.size() << " raw lines, among them:\n" << sample;
        all += text;
    }
    printf("raw lines in all logs: %zu (the run's files: %s)\n", total, r.keep.c_str());

    // Each source the programs log shows up, escaped.
    int i = 0;
    for (const Source &s : kSources) {
        char tag[8];
        snprintf(tag, sizeof tag, "Q%02d", ++i);
        if (!s.logged) continue;
        EXPECT_NE(all.find(std::string(tag) + "\\x1b[2K"), std::string::npos) << tag << " " << s.what;
    }
}

}  // namespace
