// The board test end to end against boards that must never be stored as
// passing: a step that failed although the failure handler's re-check read
// the chips in range, replies that fail their checks, a chip just above
// its type's voltage limit, a selected connector without a board, a
// memory board whose 0D commands give out, and an earlier board's "Pass"
// left in the result file by a run that stored no verdict of its own.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "support/machine_runner.h"

namespace {

std::string desc(const std::string &boards) {
    return R"({"platform": 4, "straps": {"board_code": 15}, "boards": [)" + boards + "]}";
}
// A sound board of chip type 0 (as in boardcheck_e2e_test).
const std::string kBoard = R"("chip_type": 0, "chips": 68, "heat": 20)";

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// One board in slot 1 with `controls` in its chips' control file from the start.
MachineRun run_with_controls(const std::string &controls, const std::string &board = kBoard,
                             const std::string &args = "-a") {
    return run_machine(desc(R"({"slot": 1, )" + board + "}"),
                       {"sh", "-c", "printf '" + controls + "' >/run/sim/chips1 && boardcheck " + args});
}

TEST(FalsePass, ReCheckInRangeKeepsTheTemperatureFailure) {
    // Chip 1's sensor reads 130 degrees until it has settled: through the
    // state-20 checks after the frequency choice (the silent pass and the
    // printing pass that fails the step), settled when the failure
    // handler reads it again. The board failed on its temperature; the
    // soft BIST never ran.
    MachineRun r = run_with_controls("settle 1 130 6\n");
    const std::string log = r.syslog();
    // Two printing passes: the failing one ends at chip 1 (9999 is left
    // out of the statistics, the others hold no reading yet); the
    // handler's re-check reads every chip in range.
    EXPECT_EQ(count(log, "chain1: T Max: "), 2u) << log;
    EXPECT_EQ(count(log, "chain1: T Max:   0.0\tMin:   0.0\t"), 1u) << log;
    EXPECT_FALSE(has(log, "do job bist")) << log;
    EXPECT_TRUE(has(log, "Test Failed!")) << log;
    EXPECT_FALSE(has(log, "Test Passed!")) << log;
    EXPECT_EQ(r.file("/tmp/mtest"), "{\n    \"2\": \"E5:   1 \"\n}");
}

TEST(FalsePass, RepliesFailingTheirCrcGiveE12WithTheChip) {
    // Every reply of the board carries a wrong CRC: no reading is used. The
    // first is chip 68's answer to the sensor divider sent to every chip.
    MachineRun r = run_machine(desc(R"({"slot": 1, )" + kBoard + R"(, "crc_error": true})"), {"boardcheck", "-a"});
    const std::string log = r.syslog();
    EXPECT_TRUE(has(log, "local0.warning [WARNING]:hub_cmd_read_register spi crc error !\n")) << log;
    EXPECT_TRUE(has(log, "Test Failed!")) << log;
    EXPECT_FALSE(has(log, "do job bist")) << log;
    EXPECT_EQ(r.file("/tmp/mtest"), "{\n    \"2\": \"E12: 68\"\n}");
}

TEST(FalsePass, BadCrcOfOneChipNamesThatChip) {
    // Only chip 5's sensor reads fail (its replies fail the CRC from its
    // first read on): the report names chip 5, ahead of the command
    // failure the lost reads cause.
    MachineRun r = run_with_controls("badcrc 5\n");
    const std::string log = r.syslog();
    EXPECT_TRUE(has(log, "[WARNING]:hub_cmd_read_register spi crc error !\n")) << log;
    EXPECT_TRUE(has(log, "[ERROR]:chain1: chip5 CMD 0A fail! \n")) << log;
    EXPECT_EQ(r.file("/tmp/mtest"), "{\n    \"2\": \"E12: 5\"\n}") << log;
}

TEST(FalsePass, WrongReplyHeaderFailsTheCommandLikeABadCrc) {
    // Chip 5 answers its register reads with 0x2A for 0x1A, the CRC sound.
    MachineRun r = run_with_controls("badhead 5\n");
    const std::string log = r.syslog();
    EXPECT_TRUE(has(log, "[WARNING]:0A05 command return value is [2a5], not 1A05 \n")) << log;
    EXPECT_FALSE(has(log, "crc error")) << log;
    EXPECT_EQ(r.file("/tmp/mtest"), "{\n    \"2\": \"E12: 5\"\n}") << log;
}

TEST(FalsePass, SoundBoardsOfTypes1And10PassWithEveryReplyChecked) {
    // Reset codes 0x64 (type 1, 72 chips) and 0x54 (type 10, 99 chips):
    // their replies all pass the checks, so the checks fail no command.
    for (const char *board : {R"("chip_type": 6, "chips": 72, "heat": 20)",
                              R"("chip_type": 5, "chips": 99, "heat": 20)"}) {
        MachineRun r = run_machine(desc(std::string(R"({"slot": 1, )") + board + "}"), {"boardcheck", "-a"});
        const std::string log = r.syslog();
        EXPECT_TRUE(has(log, "chain1: do job bist\n")) << log;
        EXPECT_FALSE(has(log, "crc error")) << log;
        EXPECT_FALSE(has(log, "command return value")) << log;
        EXPECT_EQ(r.file("/tmp/mtest"), "{\n    \"2\": \"Pass\"\n}") << log;
    }
}

TEST(FalsePass, Type15ChipAbove900MillivoltsFailsOnItsVoltage) {
    // A type-15 board (reset code 0x54, model 15) at 360 mV but chip 5,
    // 546 mV above it: 906 mV, read through the sensor factor of its
    // process as 0.905 V, past the type's 0.9 V. 540 mV above (900 mV)
    // reads 0.899 V and passes.
    const std::string board = R"("chip_type": 5, "chip_model": 15, "chips": 70, "heat": 20)";
    MachineRun r = run_with_controls("volt 5 546\n", board);
    std::string log = r.syslog();
    EXPECT_TRUE(has(log, "chain1: V Max: 0.905\tMin: 0.360\t")) << log;
    EXPECT_TRUE(has(log, "[ERROR]:Chip   5 Volt error (0.905)\n")) << log;
    EXPECT_EQ(r.file("/tmp/mtest"), "{\n    \"2\": \"E6:   5 \"\n}") << log;
    r = run_with_controls("volt 5 540\n", board);
    log = r.syslog();
    EXPECT_TRUE(has(log, "chain1: V Max: 0.899\tMin: 0.360\t")) << log;
    EXPECT_EQ(r.file("/tmp/mtest"), "{\n    \"2\": \"Pass\"\n}") << log;
}

TEST(FalsePass, BoardThatStopsAfterItsFirstJobsFails) {
    // A board of chip type 0 takes its soft-BIST jobs as wide jobs (code
    // C), 68 a round, and goes silent after 500 of them, in the eighth
    // round of the first job: rounds 8 to 32 of that job and the 128 of the
    // four others return nothing, 4 errors a chip each (612 of 640).
    MachineRun r = run_machine(desc(R"({"slot": 1, )" + kBoard + R"(, "stop_after_jobs": 500})"), {"boardcheck", "-a"});
    const std::string log = r.syslog();
    EXPECT_TRUE(has(log, "chain1: do job bist\n")) << log;
    EXPECT_EQ(count(log, "cmd08 no return: "), 25u + 128u) << log;
    EXPECT_TRUE(has(log, "Total Soft BIST Good Chips: 0, Error Rate:  95.625%\n")) << log;
    EXPECT_TRUE(has(log, "Test Failed!")) << log;
    EXPECT_FALSE(has(log, "Test Passed!")) << log;
    EXPECT_EQ(r.file("/tmp/mtest"), "{\n    \"2\": \"E8\"\n}") << log;
}

TEST(FalsePass, SelectedConnectorWithoutABoardTestsNothing) {
    // A board only in connector 2 (slot 1); -s 1 asks for connector 1.
    MachineRun r = run_machine(desc(R"({"slot": 1, )" + kBoard + "}"), {"boardcheck", "-s", "1"});
    EXPECT_EQ(r.status, 0);
    const std::string log = r.syslog();
    EXPECT_TRUE(has(log, "Input test chain:0!")) << log;
    EXPECT_TRUE(has(log, "local0.warning [WARNING]:Input test chain:0 is not plugged, nothing tested!\n")) << log;
    EXPECT_FALSE(has(log, "chain1: detect")) << log;
    EXPECT_FALSE(has(log, "power on")) << log;
    EXPECT_FALSE(has(log, "Result Summary")) << log;
    EXPECT_EQ(r.file("/tmp/mtest"), "");
    // The same run with connector 2 selected tests that board.
    r = run_machine(desc(R"({"slot": 1, )" + kBoard + "}"), {"boardcheck", "-s", "2"});
    EXPECT_TRUE(has(r.syslog(), "chain1: detect 68 chips")) << r.syslog();
    EXPECT_EQ(r.file("/tmp/mtest"), "{\n    \"2\": \"Pass\"\n}");
}

// A bench with `boards`, `earlier` (the text of a JSON string) in the
// result file when given, and /tmp capped at `tmp_size` when given.
std::string bench(const std::string &boards, const std::string &earlier, const char *tmp_size = nullptr) {
    std::string d = R"({"platform": 4, "straps": {"board_code": 15}, "boards": [)" + boards + "]";
    if (!earlier.empty()) d += R"(, "files": {"/tmp/mtest": ")" + earlier + "\"}";
    if (tmp_size) d += R"(, "sizes": {"/tmp": ")" + std::string(tmp_size) + "\"}";
    return d + "}";
}

TEST(FalsePass, NoEarlierPassOutlivesARunThatStoredNoVerdict) {
    // What earlier runs left: connector 2's board passed, connector 8's failed.
    const std::string earlier = R"({\"2\": \"Pass\", \"8\": \"E9: 81\"})";
    const std::string only8 = "{\n    \"8\": \"E9: 81\"\n}";
    // A type-12 board whose chip 5 returns wrong nonces fails "E3:   5 " at
    // its end.
    const std::string type12 = R"({"slot": 1, "chip_type": 9, "chips": 12, "heat": 20})";
    const std::string corrupt5 = "printf 'corrupt 5\\n' >/run/sim/chips1; ";
    const std::string fill_tmp = "dd if=/dev/zero of=/tmp/fill bs=4k 2>/dev/null; ";
    struct Situation {
        const char *what;
        std::string boards, earlier;
        const char *tmp_size;
        std::string script;
        std::string result;              // the result file after it ("": none)
        std::vector<std::string> lines;  // in the syslog
    };
    const Situation situations[] = {
        // No board and none chosen: no earlier result is this run's.
        {"nothing plugged, -a", "", earlier, nullptr, "boardcheck -a", "", {"[WARNING]:No chain is plugged!"}},
        {"nothing plugged, -s 2", "", earlier, nullptr, "boardcheck -s 2", only8, {"[WARNING]:No chain is plugged!"}},
        {"a board in connector 5 only, -s 2", R"({"slot": 4, )" + kBoard + "}", earlier, nullptr, "boardcheck -s 2",
         only8, {"[WARNING]:Input test chain:1 is not plugged, nothing tested!\n"}},
        // A file that holds no results object goes whole.
        {"a result file that is not JSON, -s 2", "", R"({\"2\": \"Pass\")", nullptr, "boardcheck -s 2", "", {}},
        // No room to rewrite the file without the board's result: it goes,
        // and its space takes the verdict.
        {"/tmp full", type12, earlier, "64k", corrupt5 + fill_tmp + "boardcheck -a", "{\n    \"2\": \"E3:   5 \"\n}",
         {"[ERROR]:/tmp/mtest: earlier result not cleared: No space left on device\n",
          "[ERROR]:/tmp/mtest removed with every earlier result\n"}},
        {"/tmp full, no earlier result of the board", type12, R"({\"8\": \"E9: 81\"})", "64k",
         corrupt5 + fill_tmp + "boardcheck -a", R"({"8": "E9: 81"})",
         {"Test Failed!", "[ERROR]:Chain1 result not stored in /tmp/mtest: No space left on device\n"}},
    };
    for (const Situation &s : situations) {
        SCOPED_TRACE(s.what);
        MachineRun r = run_machine(bench(s.boards, s.earlier, s.tmp_size), {"sh", "-c", s.script});
        EXPECT_EQ(r.status, 0);
        const std::string log = r.syslog();
        for (const std::string &line : s.lines) EXPECT_TRUE(has(log, line)) << line << "\n" << log;
        EXPECT_EQ(r.file("/tmp/mtest"), s.result) << log;
    }

    // The board's run killed after each of these lines: wherever the kill
    // lands, the file holds its verdict or none (a run that ended first
    // stored its own). bash reaps a run that ended, so kill -0 ends the
    // wait for a line that did not come.
    const char *cuts[] = {"chain1: set spi speed 0", "chain1: BISTSTART", "chain1: do job bist", "Result Summary"};
    std::string script = corrupt5 + "cp /tmp/mtest /run/earlier; n=0; for cut in";
    for (const char *cut : cuts) script += std::string(" '") + cut + "'";
    script += "; do n=$((n + 1)); cp /run/earlier /tmp/mtest; seen=$(grep -c -F \"$cut\" /run/sim/syslog.log);"
              " boardcheck -a & pid=$!;"
              " while [ \"$(grep -c -F \"$cut\" /run/sim/syslog.log)\" -le \"$seen\" ] && kill -0 $pid 2>/dev/null;"
              " do sleep 0.05; done;"
              " kill -KILL $pid 2>/dev/null; wait $pid; echo \"$cut: $?\"; cp /tmp/mtest /tmp/cut$n; done";
    MachineRun r = run_machine(bench(type12, earlier), {"bash", "-c", script});
    for (size_t i = 0; i < std::size(cuts); i++) {
        const std::string after = r.file("/tmp/cut" + std::to_string(i + 1));
        EXPECT_TRUE(after == only8 || after == "{\n    \"8\": \"E9: 81\",\n    \"2\": \"E3:   5 \"\n}")
            << cuts[i] << ":\n" << after << "\n" << r.out;
    }
}

TEST(FalsePass, MemoryBringUpStopsOnceItsCommandsFail) {
    // A memory board whose 0D commands stop answering at the start of the
    // memory bring-up (after the core BIST and the checks have used theirs):
    // the first access that fails all its tries sets the command failure;
    // the rest of the bring-up is skipped instead of failing access by
    // access, and the board fails on the command.
    MachineRun r = run_machine(desc(R"({"slot": 0, "chip_type": 10, "chips": 8, "heat": 20})"),
                               {"sh", "-c", "printf 'fail 0d 3000\n' >/run/sim/chips0 && boardcheck -a"});
    const std::string log = r.syslog();
    const size_t from = log.find("chain0: Waiting for ddr init done\n");
    ASSERT_NE(from, std::string::npos) << log;
    const std::string bringup = log.substr(from, log.find("chain0: check t v", from) - from);
    EXPECT_EQ(count(bringup, "[ERROR]:chain0: chip1 CMD 0D fail! \n"), 1u) << bringup;
    EXPECT_EQ(count(bringup, "ERROR - spi recv data invalid: 0D|00"), 5u) << bringup;  // its five tries
    EXPECT_EQ(count(log, "[ERROR]:chain0: chip commands fail, memory bring-up stopped\n"), 1u) << log;
    EXPECT_FALSE(has(bringup, "CFG high speed")) << bringup;
    EXPECT_FALSE(has(bringup, "Waiting for gen dag done")) << bringup;
    EXPECT_TRUE(has(log, "Test Failed!")) << log;
    EXPECT_EQ(r.file("/tmp/mtest"), "{\n    \"1\": \"E10: 1\"\n}");
}

}  // namespace
