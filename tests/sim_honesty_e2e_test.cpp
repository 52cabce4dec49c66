// The emulated machine refuses what it does not know, end to end: a
// misspelt or malformed control in the description or in a control file
// fails the machine's run (status 125, the refused lines in
// /run/sim/refused); kmx-sim refuses a bad slot, verb or value; a board
// pulled from its slot stops answering, mid-test too. (The regulator's
// setting surviving a rewrite of the chips' controls: volt_errors_e2e_test.)
#include <gtest/gtest.h>

#include <string>

#include "support/machine_runner.h"
#include "support/text_search.h"

namespace {

constexpr int kRefused = 125;

std::string machine(const std::string &boards, const std::string &more = "") {
    return R"({"platform":4,"files":{"/etc/hwrevision":"zynq n5.b\n"},)" + more + R"("boards":[)" + boards + "]}";
}
const std::string kChain = R"({"slot":0,"chip_type":5,"chips":72})";

// The chain probe on slot 0 after `before` (a shell line) ran in the machine.
MachineRun probe_after(const std::string &before, Refusal refusal, const std::string &desc = machine(kChain)) {
    return run_machine(desc, {"sh", "-c", before + " && " + build_path("kmx-chain-probe") + " 4 1 72 0"}, refusal);
}

TEST(Refusal, MisspeltOrMalformedChipControlsFailTheRun) {
    // A misspelt key, a value that is no number, a code that is not hex, a
    // value out of range, a count too many, a memory fault on a board of
    // hashing chips, a regulator setting (the device's own state), a chip
    // past the count, readings the chips' sensor does not have.
    MachineRun r = probe_after(
        "printf 'setle 3 130 2\\ntemp 3 hot\\nfail 0x\\nraw 1 1024\\nsilent 3 0\\nmemtrain 2\\nvid 10\\ntemp 73 130\\n"
        "temp 3 393\\nsettle 2 -290 1\\nvolt 3 -325\\nvolt 4 828\\n' >/run/sim/chips0",
        Refusal::Expected);
    EXPECT_EQ(r.status, kRefused) << r.out;
    // What the chips did with none of it: every one answered.
    EXPECT_TRUE(has(r.out, "chain 0: BIST chip count 72\n")) << r.out;
    EXPECT_EQ(r.file("/run/sim/refused"),
              "chips0: unknown control \"setle 3 130 2\"\n"
              "chips0: bad value in \"temp 3 hot\"\n"
              "chips0: bad value in \"fail 0x\"\n"
              "chips0: bad value in \"raw 1 1024\"\n"
              "chips0: bad value in \"silent 3 0\"\n"
              "chips0: a memory fault on a board without memory chips: \"memtrain 2\"\n"
              "chips0: unknown control \"vid 10\"\n"
              "chips0: no chip 73 on a board of 72 chips: \"temp 73 130\"\n"
              "chips0: the chips' sensor reads -289..392 degrees: \"temp 3 393\"\n"
              "chips0: the chips' sensor reads -289..392 degrees: \"settle 2 -290 1\"\n"
              "chips0: the chain gives 324..420 mV and the chips' sensor reads 0..1247: \"volt 3 -325\"\n"
              "chips0: the chain gives 324..420 mV and the chips' sensor reads 0..1247: \"volt 4 828\"\n");

    // The same file with what the chips know runs, and its controls act;
    // so does a PLL fault of the last chip, and of every chip.
    r = probe_after("printf 'temp 72 392\\nsettle 2 -289 1\\nvolt 3 -324\\nvolt 4 827\\nfail 0b 5\\nraw 1 1023\\n"
                    "silent 1\\n' >/run/sim/chips0",
                    Refusal::Fails,
                    machine(R"({"slot":0,"chip_type":5,"chips":72,"pll_fail_mhz":2000,"pll_fail_chip":72},)"
                            R"({"slot":1,"chips":8,"pll_fail_mhz":2000,"pll_fail_chip":0})"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "chain 0: register write ok, read failed")) << r.out;
    EXPECT_EQ(r.file("/run/sim/refused"), "");

    // Memory faults of a chip past the count or of a hub past 7, and core
    // groups on chips that take no wide jobs.
    r = probe_after("printf 'memtrain 9\\nmemdag 0 8 3\\nmemtrain 8\\nmemdag 0 7 3\\ngroups 0 3\\n' >/run/sim/chips0",
                    Refusal::Expected, machine(R"({"slot":0,"chip_type":10,"chips":8})"));
    EXPECT_EQ(r.file("/run/sim/refused"),
              "chips0: no chip 9 on a board of 8 chips: \"memtrain 9\"\n"
              "chips0: memory fault not understood: \"memdag 0 8 3\"\n"
              "chips0: core groups on a board whose chips take no wide jobs: \"groups 0 3\"\n");
    // Any control of a test fixture, which has no chips (asked for its work
    // mode by the board self-test).
    r = run_machine(R"({"platform":16,"boards":[{"slot":0,"fixture":true,"work_mode":79}]})",
                    {"sh", "-c", "printf 'temp 1 40\\n' >/run/sim/chips0; " + build_path("kmx-board-test-probe") +
                                     " prepare-mapped >/dev/null; echo ran"},
                    Refusal::Expected);
    EXPECT_EQ(r.status, kRefused) << r.out;
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_EQ(r.file("/run/sim/refused"), "chips0: a test fixture has no chips: \"temp 1 40\"\n");
}

// A key no device reads, or a value of the wrong kind, and the machine does
// not start: the command never runs.
TEST(Refusal, UnknownDescriptionKeysStopTheMachine) {
    // Values no chain can honour: a type past a reset code's nibble, a count
    // past a byte, a chip model that is none, a silent chip or a chip
    // failing its PLL past the count, a PLL fault without a frequency or at
    // none, two boards in one slot.
    MachineRun r = run_machine(machine(R"({"slot":0,"chips":8,"silnet_chip":3,"dead":1,"echo_fault":"loud",)"
                                       R"("pll_fail_chip":2},)"
                                       R"({"slot":2,"chip_type":19,"chips":300,"pll_fail_mhz":0},)"
                                       R"({"slot":3,"chip_type":5,"chips":8,"chip_model":16,"silent_chip":9,)"
                                       R"("pll_fail_mhz":600,"pll_fail_chip":9},)"
                                       R"({"slot":4,"chip_type":0,"chips":8,"chip_model":15},{"slot":2,"chips":8})",
                                       R"("psu":{"voltage":1250,"absnet":true},"watchdog":{"timeout":"60"},)"),
                               {"echo", "ran"}, Refusal::Expected);
    EXPECT_EQ(r.status, kRefused);
    EXPECT_EQ(r.out, "");
    const std::string refused = r.file("/run/sim/refused");
    for (const char *line : {"machine description: unknown key psu.absnet",
                             "machine description: watchdog.timeout must be an integer",
                             "machine description: unknown key boards[0].silnet_chip",
                             "machine description: boards[0].dead must be true or false",
                             "machine description: boards[0].echo_fault must be \"data\", \"crc\" or \"none\"",
                             "machine description: boards[1].chips must be 0..255",
                             "machine description: boards[1].chip_type must be 0..15",
                             "machine description: boards[2].chip_model must be 14 or 15",
                             "machine description: boards[2].silent_chip must be a chip of the board (1..8)",
                             "machine description: boards[2].pll_fail_chip must be 0 (every chip) or a chip of the "
                             "board (1..8)",
                             "machine description: boards[0].pll_fail_chip without pll_fail_mhz",
                             "machine description: boards[1].pll_fail_mhz must be 1..1000000",
                             "machine description: boards[3].chip_model on a board whose chips are not of reset code 5",
                             "machine description: boards[4].slot 2 already holds boards[1]"})
        EXPECT_TRUE(has(refused, line)) << line << "\n" << refused;
}

// Values a device would act on otherwise than their key says: past the
// bits of the register or reply that carries them, past what the chips'
// sensor shows or what the regulator gives, a fault that would never act,
// a key the board's kind does not have. Each stops the machine; the edge
// values beside them start it.
TEST(Refusal, ValuesNoDeviceCanHonourStopTheMachine) {
    const std::pair<std::string, std::string> kBoards[] = {
        {R"("chips":8,"stop_after_jobs":-2)", "stop_after_jobs must be -1 or more"},
        {R"("chips":72,"temp_raw":953)", "temp_raw must be 0..952 (chip i reads temp_raw + i - 1, 10 bits)"},
        {R"("chips":1,"temp_raw":5000)", "temp_raw must be 0..1023 (chip i reads temp_raw + i - 1, 10 bits)"},
        {R"("chips":8,"temp_raw":-1)", "temp_raw must be 0..1016 (chip i reads temp_raw + i - 1, 10 bits)"},
        {R"("chips":8,"temp_raw":600,"heat":0)", "temp_raw with heat: the thermal model gives every reading"},
        {R"("chips":8,"volt_mv":-1)", "volt_mv must be 0..1247 (what the chips' sensor reads)"},
        {R"("chip_type":10,"chips":8,"volt_mv":1230)", "volt_mv must be 0..1229 (what the chips' sensor reads)"},
        {R"("chips":8,"mv_per_vid":14)", "mv_per_vid must be 0..13 (at code 255 the regulator gives 0 mV or more)"},
        {R"("chips":8,"volt_mv":300,"mv_per_vid":-1)",
         "mv_per_vid must be 0..9 (at code 255 the regulator gives 0 mV or more)"},
        {R"("chips":4,"heat":365)", "heat must be 0..364 (the chips' sensor reads up to 392 degrees)"},
        {R"("chip_type":7,"chips":1,"heat":-1)", "heat must be 0..371 (the chips' sensor reads up to 396 degrees)"},
        {R"("chip_type":5,"chip_model":15,"chips":8,"heat":376)",
         "heat must be 0..375 (the chips' sensor reads up to 403 degrees)"},
        {R"("chips":8,"min_mv":-1)", "min_mv must be 0..1000000"},
        {R"("chips":8,"pll_lock_ms":-1)", "pll_lock_ms must be 0..1000000"},
        {R"("chips":8,"pll_fail_mhz":1000001)", "pll_fail_mhz must be 1..1000000"},
        {R"("chips":8,"power_from":8)", "power_from must be 0..7"},
        {R"("chips":8,"max_spi_speed":5)", "max_spi_speed must be 0..4"},
        {R"("chips":8,"max_spi_speed":-1)", "max_spi_speed must be 0..4"},
        {R"("chips":8,"spi_idle_words":-1)", "spi_idle_words must be 0..1000000"},
        {R"("chips":8,"result_len":-1)", "result_len must be 0..1000000"},
        {R"("chips":8,"work_mode":15)", "work_mode on a board that is no test fixture"},
        {R"("chips":8,"pulse_stuck":false)", "pulse_stuck on a board that is no test fixture"},
        {R"("fixture":true,"heat":20)", "heat on a test fixture, which has no chips"},
        {R"("fixture":true,"stop_after_jobs":3)", "stop_after_jobs on a test fixture, which has no chips"},
        {R"("fixture":true,"work_mode":-2)", "work_mode must be -1..255"},
        {R"("chip_type":10,"chips":8,"mem_faults":["memphy 0","memtrain 9"])",
         "mem_faults[1]: no chip 9 on a board of 8 chips"},
        {R"("chip_type":10,"chips":8,"mem_faults":["memdag 1 8 3"])", "mem_faults[0] not understood"},
    };
    std::string boards;
    for (size_t i = 0; i < std::size(kBoards); i++)
        boards += (i ? "," : "") + std::string(R"({"slot":)") + std::to_string(i % 8) + "," + kBoards[i].first + "}";
    MachineRun r = run_machine(R"({"platform":5,"straps":{"board_code":16,"vendor":4},"watchdog":{"timeout":601},)"
                               R"("psu":{"voltage":65536,"fwver":[1,256],"vendor":"GPX","gp_fwver":"655"},)"
                               R"("boards":[)" + boards + "]}",
                               {"echo", "ran"}, Refusal::Expected);
    EXPECT_EQ(r.status, kRefused);
    EXPECT_EQ(r.out, "");
    const std::string refused = r.file("/run/sim/refused");
    for (size_t i = 0; i < std::size(kBoards); i++) {
        const std::string line = "machine description: boards[" + std::to_string(i) + "]." + kBoards[i].second + "\n";
        EXPECT_TRUE(has(refused, line)) << line << refused;
    }
    for (const char *line : {"machine description: platform must be 1, 2, 3, 4, 16 or 32\n",
                             "machine description: straps.board_code must be 0..15\n",
                             "machine description: straps.vendor must be 0..3\n",
                             "machine description: watchdog.timeout must be 1..600\n",
                             "machine description: psu.voltage must be 0..65535\n",
                             "machine description: psu.fwver must be a list of 0..255\n",
                             "machine description: psu.vendor must be at most two characters\n",
                             "machine description: psu.gp_fwver must be at most two characters\n"})
        EXPECT_TRUE(has(refused, line)) << line << refused;

    // The edges.
    r = run_machine(
        R"({"platform":16,"straps":{"board_code":15,"vendor":3},"watchdog":{"timeout":1},)"
        R"("psu":{"voltage":65535,"fwver":[0,255],"vendor":"GP","gp_fwver":"","offset_cv":-65535,"current":65535,)"
        R"("errorcode":65535,"sync_output":255,"fail_reads":0},"boards":[)"
        R"({"slot":0,"chips":72,"temp_raw":952,"stop_after_jobs":-1,"volt_mv":1247,"mv_per_vid":39,"max_spi_speed":4,)"
        R"("power_from":7,"min_mv":0,"pll_lock_ms":0,"pll_fail_mhz":1,"spi_idle_words":0,"result_len":0},)"
        R"({"slot":1,"chips":4,"heat":364,"max_spi_speed":0,"power_from":0,"volt_mv":159,"mv_per_vid":5},)"
        R"({"slot":2,"chip_type":5,"chip_model":15,"chips":1,"heat":378,"volt_mv":1237},)"
        R"({"slot":3,"chip_type":10,"chips":8,"volt_mv":1229,"mem_faults":["memtrain 8","memdag 0 7 3"]},)"
        R"({"slot":4,"fixture":true,"work_mode":-1},{"slot":5,"fixture":true,"work_mode":255,"pulse_stuck":true},)"
        R"({"slot":6,"chips":1,"temp_raw":1023,"volt_mv":0,"mv_per_vid":0},)"
        R"({"slot":7,"chips":8,"volt_mv":420,"mv_per_vid":13,"min_mv":1000000,"pll_lock_ms":1000000,)"
        R"("pll_fail_mhz":1000000,"stop_after_jobs":0,"spi_idle_words":1000000,"result_len":1000000}]})",
        {"echo", "ran"});
    EXPECT_EQ(r.status, 0) << r.file("/run/sim/refused");
    EXPECT_EQ(r.out, "ran\n");
    r = run_machine(R"({"platform":1,"watchdog":{"timeout":600},"psu":{"offset_cv":65535,"voltage":0}})", {"echo", "ran"});
    EXPECT_EQ(r.status, 0) << r.file("/run/sim/refused");
}

// The other devices' control files: the hub's SPI engine faults and stuck
// bits, the physical-memory device, the supply's keys and the flash.
TEST(Refusal, EveryControlFileRefusesWhatItDoesNotKnow) {
    MachineRun r = run_machine(
        machine(kChain),
        {"sh", "-c",
         "printf '0 bussy 3\\n0 busy 3\\n9 record\\n' >/run/sim/spi_faults; printf 'opne\\n' >/run/sim/mem_faults; "
         "printf '0x460 40 1\\n' >/run/sim/hub_stuck; printf 'wirte 2\\n' >/run/sim/mtd.faults; "
         "printf '{\"absnet\":true,\"fwver\":[1]}' >/run/sim/psu.json; " +
             build_path("kmx-platform-probe") + " 4 0 1 72 >/dev/null; " + build_path("kmx-psu-probe") +
             " >/dev/null 2>&1; kmx-sim mtd-erase /dev/mtd11 0 0x20000; echo done"},
        Refusal::Expected);
    EXPECT_EQ(r.status, kRefused) << r.out;
    EXPECT_TRUE(has(r.out, "done\n")) << r.out;
    const std::string refused = r.file("/run/sim/refused");
    for (const char *line :
         {"spi_faults: unknown control \"0 bussy 3\"\n", "spi_faults: unknown control \"9 record\"\n",
          "mem_faults: unknown control \"opne\"\n", "hub_stuck: not \"OFFSET BIT LEVEL\": \"0x460 40 1\"\n",
          "mtd.faults: unknown control \"wirte 2\"\n", "psu.json: unknown key absnet\n",
          "psu.json: fwver must be two numbers\n"})
        EXPECT_TRUE(has(refused, line)) << line << refused;
    EXPECT_FALSE(has(refused, "\"0 busy 3\"")) << refused;
}

// The flash logs every erase it is asked for, a failed one too (each wears
// the block): a worn block 1 fails its erase after the blocks before it
// are erased, alone it fails the whole try, and an armed erase fault fails
// the call's whole range.
TEST(Flash, EveryEraseTryIsLoggedTheFailedOnesMarked) {
    MachineRun r = run_machine(
        machine(kChain, R"("mtd":{"9":1048576},)"),
        {"sh", "-c",
         "printf 'bad 1\\n' >/run/sim/mtd.faults; kmx-sim mtd-erase /dev/mtd9 0 0x60000; echo \"worn $?\"; "
         "kmx-sim mtd-erase /dev/mtd9 0x20000 0x20000; echo \"alone $?\"; "
         "printf 'erase\\n' >/run/sim/mtd.faults; kmx-sim mtd-erase /dev/mtd9 0x40000 0x40000; echo \"fault $?\"; "
         "kmx-sim mtd-erase /dev/mtd9 0x40000 0x20000; echo \"sound $?\""});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "worn 1\nalone 1\nfault 1\nsound 0\n");
    EXPECT_EQ(r.file("/run/sim/mtd.log"),
              "erase /run/sim/mtd9.img 0 131072\n"
              "erase /run/sim/mtd9.img 131072 131072 failed\n"
              "erase /run/sim/mtd9.img 131072 131072 failed\n"
              "erase /run/sim/mtd9.img 262144 262144 failed\n"
              "erase /run/sim/mtd9.img 262144 131072\n");
}

TEST(KmxSim, RefusesAnUnknownSlotVerbOrValue) {
    const std::string script =
        "for a in 'plug 9 1' 'plug 1 2' 'plug x 0' 'plug 1' 'plug -1 0' 'frob' 'button squeeze' 'button hold soon' 'button through 1' "
        "'peek zz' 'poke 0x43C00028' 'peek 0x43C00028 4' 'peek 0x43C00026' 'poke 0x43C00026 5'; do\n"
        "  kmx-sim $a 2>>/tmp/err; echo \"$a -> $?\"; done\n"
        "kmx-sim peek 0x43C00028\n"
        "kmx-sim plug 1 0; echo \"pull -> $?\"; kmx-sim peek 0x43C00028\n";
    MachineRun r = run_machine(machine(R"({"slot":1,"chip_type":0,"chips":8})"), {"sh", "-c", script});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "plug 9 1 -> 2\nplug 1 2 -> 2\nplug x 0 -> 2\nplug 1 -> 2\nplug -1 0 -> 2\nfrob -> 2\n"
              "button squeeze -> 2\nbutton hold soon -> 2\nbutton through 1 -> 2\npeek zz -> 2\npoke 0x43C00028 -> 2\n"
              "peek 0x43C00028 4 -> 2\npeek 0x43C00026 -> 2\npoke 0x43C00026 5 -> 2\n"
              // Nothing changed: slot 1 plugged (bit 1 low), the rest empty, the button up.
              "0x000100fd\n"
              "pull -> 0\n0x000100ff\n");
    const std::string err = r.file("/tmp/err");
    EXPECT_TRUE(has(err, "kmx-sim: no slot \"9\" (0..7)\n")) << err;
    EXPECT_TRUE(has(err, "kmx-sim: plug takes 0 (pull) or 1 (plug), not \"2\"\n")) << err;
    EXPECT_TRUE(has(err, "kmx-sim: unknown command \"frob\"\n")) << err;
    EXPECT_TRUE(has(err, "kmx-sim: button takes press, release, tap, through or hold MS\n")) << err;
    EXPECT_TRUE(has(err, "usage: kmx-sim boot | peek ADDR")) << err;
    EXPECT_TRUE(has(err, "kmx-sim: poke takes the address of a word (a multiple of 4), not \"0x43C00026\"\n")) << err;
}

// A time scale that is no number from 1 to 1000000 fails the run it was
// given to; the machine's own (200) and a sound one run.
TEST(KmxSim, TimeScaleThatIsNoNumberInRangeFailsTheRun) {
    MachineRun r = run_machine(machine(kChain), {"sh", "-c",
                                                 "for s in abc 0 5e6 20x 20 1000000; do KMX_TIME_SCALE=$s kmx-sim peek "
                                                 "0x43C00028 >/dev/null 2>&1; done; echo ran"},
                               Refusal::Expected);
    EXPECT_EQ(r.status, kRefused) << r.out;
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_EQ(r.file("/run/sim/refused"),
              "KMX_TIME_SCALE must be a number from 1 to 1000000, not \"abc\"\n"
              "KMX_TIME_SCALE must be a number from 1 to 1000000, not \"0\"\n"
              "KMX_TIME_SCALE must be a number from 1 to 1000000, not \"5e6\"\n"
              "KMX_TIME_SCALE must be a number from 1 to 1000000, not \"20x\"\n");
}

// A pulled board's chips answer nothing; plugged back, they answer again,
// without the ids they had.
TEST(PulledBoard, ChipsStopAnsweringAndComeBackBlank) {
    MachineRun r = run_machine(machine(kChain),
                               {"sh", "-c",
                                "kmx-sim plug 0 0; " + build_path("kmx-chain-probe") + " 4 1 72 0; kmx-sim plug 0 1; " +
                                    build_path("kmx-chain-probe") + " 4 1 72 0"});
    EXPECT_EQ(r.status, 0) << r.out;
    const size_t back = r.out.find("chain 0: powered on", 1);
    ASSERT_NE(back, std::string::npos) << r.out;
    const std::string pulled = r.out.substr(0, back), plugged = r.out.substr(back);
    EXPECT_TRUE(has(pulled, "chain 0: reset failed")) << pulled;
    EXPECT_TRUE(has(pulled, "chain 0: BIST chip count -1\n")) << pulled;
    EXPECT_TRUE(has(pulled, "result none\n")) << pulled;
    EXPECT_TRUE(has(plugged, "chain 0: BIST chip count 72\n")) << plugged;
    EXPECT_TRUE(has(plugged, "chain 0: auto nonce read\n")) << plugged;
}

// Pulled in the middle of the board test: the test does not pass it. The
// board goes once the chips' first temperatures are read.
TEST(PulledBoard, BoardPulledMidBoardTestFails) {
    const std::string script =
        "boardcheck -a >/dev/null 2>&1 &\n"
        "b=$!\n"
        "until grep -q 'chain1: T Max' /run/sim/syslog.log || ! kill -0 $b 2>/dev/null; do sleep 0.01; done\n"
        "kmx-sim plug 1 0\n"
        "wait $b\n";
    MachineRun r = run_machine(R"({"platform":4,"straps":{"board_code":15},"boards":[{"slot":1,"chip_type":0,)"
                               R"("chips":68,"heat":20}]})",
                               {"sh", "-c", script});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string log = r.syslog();
    EXPECT_TRUE(has(log, "chain1: T Max")) << log;
    EXPECT_TRUE(has(log, "Test Failed!")) << log;
    EXPECT_FALSE(has(r.file("/tmp/mtest"), "Pass")) << r.file("/tmp/mtest");
}

}  // namespace
