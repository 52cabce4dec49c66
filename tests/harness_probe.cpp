// A test binary whose cases end the process the way the library does on a
// start-up fault (status 0 through the process-end call), or run machines
// that the emulated devices refuse or do not. Run by harness_test and by a
// ctest entry that must fail.
#include <gtest/gtest.h>

#include "os/os.h"
#include "support/machine_runner.h"

TEST(Probe, EndsEarly) {
    kos::terminate(0);
}

TEST(Probe, EndsEarlyThroughExit) {
    exit(0);
}

TEST(Probe, Passes) { SUCCEED(); }

// A misspelt board key, as a case might give it by mistake.
const char kMisspelt[] = R"({"platform":4,"boards":[{"slot":0,"chips":8,"chipz":3}]})";

TEST(Probe, RunRefused) { run_machine(kMisspelt, {"true"}); }
TEST(Probe, RunRefusedAsExpected) {
    const MachineRun r = run_machine(kMisspelt, {"true"}, Refusal::Expected);
    printf("machine files of a passing case in %s\n", r.keep.substr(0, r.keep.rfind('/')).c_str());
}
TEST(Probe, RefusalExpectedButNoneCame) { run_machine(R"({"platform":4})", {"true"}, Refusal::Expected); }
