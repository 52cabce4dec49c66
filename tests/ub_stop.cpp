// Faults on purpose, built in the sanitizer tree alone: without an operand
// a signed overflow at which the undefined-behaviour sanitizer stops the
// program; with "address" a write past a heap block, at which the address
// sanitizer stops it; with "leak" a block it loses, which the leak check at
// its exit reports. scripts_test.sh starts it in the background of three
// machines, as the end-to-end tests start the daemon, and checks that
// scripts/test's stage sees each fault, each in a file of its own named
// by its sanitizer, although no test's status carries them.
//   ub-stop [address|leak]
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "address") == 0) {
        std::vector<int> block(4);
        int *p = block.data();
        p[size_t(argc) + 2] = 1;  // argc is 2: one past the end, which the compiler cannot see
        std::printf("%d\n", p[0]);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "leak") == 0) {
        static int *volatile lost;
        lost = new int[4];
        lost[0] = argc;
        std::printf("%d\n", lost[0]);
        lost = nullptr;  // the only pointer to the block
        return 0;
    }
    int n = INT_MAX;
    n += argc;  // argc is at least 1: the compiler cannot see it coming
    std::printf("%d\n", n);
    return 0;
}
