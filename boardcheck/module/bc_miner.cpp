/*
 * Holds the run's single miner record and option set, fills the options from the command line or
 * from a one-line argument file, and records which connectors report a board. init_control_board
 * must run before detect_spi_chain_plug, which allocates the per-connector chain array only when
 * some chain counts; bc_chain_rec and bc_chip_rec return null until then. The chain list holds
 * detected connectors in ascending order with chain_num as its length, the list helpers edit it in
 * place, and tested_chain picks from it the one connector a run tests.
 */
#include "module/bc_miner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "module/bc_platform.h"
#include "module/kmx_log.h"
#include "module/test_log.h"
#include "os/os.h"

// Null until init_control_board; allocated zeroed.
bc_miner *g_miner = nullptr;
// Zero-initialised: without -s, single_chain is false and selected_chain is 0.
bc_options g_bc_opts = {};

namespace {
[[noreturn]] void fatal(const char *what) {
    fprintf(stderr, "assertion failed: %s\n", what);
    abort();
}

// A decimal number; the trailing newline of an argument-file token (and
// anything else after the digits) is ignored.
int decimal(const char *s) { return int(strtol(s, nullptr, 10)); }
}  // namespace

// The array has a slot for every connector, detected or not, so it is indexed by connector number;
// null without a miner, without the array (no chain counted) or out of range.
bc_chain *bc_chain_rec(int chain) {
    if (!g_miner || !g_miner->chains || chain < 0 || chain >= BC_MAX_CHAINS) return nullptr;
    return &g_miner->chains[chain];
}

// Chip numbers start at 1: chip 1 is chips[0].
bc_chip *bc_chip_rec(int chain, int chip) {
    bc_chain *c = bc_chain_rec(chain);
    if (!c || chip < 1 || chip > BC_MAX_CHIPS) return nullptr;
    return &c->chips[chip - 1];
}

// Only chips 1 to 8 are looked up, and bist_pass_mark is indexed by the 1-based number itself, so
// its slot 0 is never read.
bool bc_chip_marked(int chain, int chip) {
    const bc_chain *c = bc_chain_rec(chain);
    return c && chip >= 1 && chip <= 8 && c->bist_pass_mark[chip] != 0;
}

// False only for a -s connector out of range; -a, -v and refused options are logged and change
// nothing.
bool parse_options(int argc, char **argv) {
    // 0, not 1: getopt starts afresh, and forgets where it stood in the
    // option group of an earlier parse that stopped at a refused option.
    optind = 0;
    int opt;
    // The leading ':' keeps getopt's own lines, which would carry the
    // option's byte raw, out: a refused option is told here.
    while ((opt = getopt(argc, argv, ":ads:v:")) != -1) {
        if (opt == '?' || opt == ':')
            klog::print(stderr, opt == '?' ? "%s: invalid option -- '%c'\n" : "%s: option requires an argument -- '%c'\n",
                        argv[0], optopt);
        // A missing argument is folded into '?' so the switch treats it like an unknown option.
        if (opt == ':') opt = '?';
        test_logf(3, TL_PLAIN, "opt = %c\t\t", opt);
        test_logf(3, TL_PLAIN, "optarg = %s\t\t", optarg ? optarg : "(null)");
        test_logf(3, TL_PLAIN, "optind = %d\t\t", optind);
        test_logf(3, TL_PLAIN, "arg[optind] = %s\n", optind < argc ? argv[optind] : "(null)");
        switch (opt) {
        case 'a': test_log(3, TL_PLAIN, "Test All chains!"); break;
        case 'd': g_bc_opts.debug = true; break;
        case 's': {
            // -s is 1-based: "-s 1" picks connector 0, and a non-number gives -1, which is
            // refused.
            const int n = decimal(optarg) - 1;
            if (n < 0 || n >= BC_MAX_CHAINS) {
                test_logf(5, TL_PLAIN, "Input test chain is invalid:%d!\n", n);
                return false;
            }
            g_bc_opts.selected_chain = n;
            g_bc_opts.single_chain = true;
            test_logf(3, TL_PLAIN, "Input test chain:%d!\n", n);
            test_logf(3, TL_PLAIN, "nums_arg:%d", argc);
            // Two plain arguments after -s's own are a fixed frequency and vid, kept only when
            // both are nonzero. Example: "prog -s 2 500 8" has argc 5 and optind 3 here, so
            // connector 1 is tested at 500 and vid 8.
            if (argc >= 5 && optind + 1 < argc) {
                const int freq = decimal(argv[optind]), vid = decimal(argv[optind + 1]);
                if (freq && vid) {
                    g_bc_opts.fixed_freq = freq;
                    g_bc_opts.fixed_vid = vid;
                    g_bc_opts.fixed = true;
                    test_logf(3, TL_PLAIN, "Input pll:%d vid:%d!\n", freq, vid);
                }
            }
            break;
        }
        default: break;  // -v and unknown options change nothing
        }
    }
    return true;
}

// Turns the file's first line into a command line for parse_options: a one-space argv[0], then the
// space-separated tokens, at most seven. Returns the count, or -1 when the file cannot be opened
// or is empty.
int read_arg_file(const char *path, char store[8][12], char *argv[8]) {
    FILE *f = kos::fopen_regular(path);
    if (!f) return -1;
    char line[1025] = {};
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got) return -1;
    test_logf(3, TL_PLAIN, "conf parameter:%s", klog::line(line).c_str());
    // Zeroed so each copied token ends in a nul; a token over nine bytes is not copied and stays
    // empty.
    memset(store, 0, 8 * 12);
    static char blank[] = " ";
    argv[0] = blank;
    int count = 1;
    char *p = line;
    while (*p) {
        char *end = strchr(p, ' ');
        const size_t len = end ? size_t(end - p) : strlen(p);
        // A lone newline after a trailing space ends the list; a last token keeps its newline and
        // two spaces in a row give an empty argument. Example: "-s 2\n" gives " ", "-s", "2\n" and
        // a count of 3.
        if (len == 1 && p[0] == '\n') break;
        if (count >= 8) {
            test_logf(4, TL_PLAIN, "conf arg num >= MAX_ARG_ITEM_LEN(%d)", count);
            break;
        }
        if (len <= 9) memcpy(store[count], p, len);
        argv[count] = store[count];
        count++;
        if (!end) break;
        p = end + 1;
    }
    for (int i = 0; i < count; i++) test_logf(3, TL_PLAIN, "args[%d]:%s", i, klog::line(argv[i]).c_str());
    return count;
}

// Each call allocates a new zeroed record in place of the pointer held before.
void init_control_board(int mode) {
    g_miner = static_cast<bc_miner *>(calloc(1, sizeof(bc_miner)));
    if (!g_miner) fatal("g_miner != NULL");
    test_log(2, TL_SECTION, "system platform initial");
    sys_platform_init(mode);
}

// A connector counts as plugged when kmx_get_plug returns 0. Returns 1 whenever a miner exists,
// found chains or not.
int detect_spi_chain_plug(int mode) {
    if (!g_miner) {
        test_log(5, TL_PLAIN, "Miner pointer is NULL!\n");
        return 0;
    }
    test_log(2, TL_SECTION, "Chain Detect");
    test_log(2, TL_PLAIN, "------------------------\n");
    test_log(2, TL_PLAIN, "Detected Chain List: \n");
    int found = 0;
    for (int c = 0; c < BC_MAX_CHAINS; c++) {
        if (kmx_get_plug(c) == 0) {
            g_miner->plugged[c] = 1;
            g_miner->chain_list[found++] = uint8_t(c);
            test_logf(1, TL_PLAIN, "Chain %0d detected!\n", c);
        } else {
            g_miner->plugged[c] = 0;
        }
        test_logf(2, TL_PLAIN, g_miner->plugged[c] ? "Chain %0d detected!\n" : "Chain %0d not detected!\n", c);
    }
    test_log(2, TL_PLAIN, "Plug Value:  ");
    // Printed from the highest connector down, so connector 0 is the rightmost digit.
    for (int c = BC_MAX_CHAINS - 1; c >= 0; c--) test_logf(2, TL_PLAIN, "%d", g_miner->plugged[c]);
    // Mode 5 counts one chain whatever was found, while init_detected_chains still gets the real
    // count.
    g_miner->chain_num = uint8_t(mode == 5 ? 1 : found);
    test_logf(3, TL_PLAIN, "\nChain numbers: %d\n", g_miner->chain_num);
    test_log(2, TL_PLAIN, "------------------------\n");
    if (g_miner->chain_num > 0) {
        g_miner->chains = static_cast<bc_chain *>(calloc(BC_MAX_CHAINS, sizeof(bc_chain)));
        if (!g_miner->chains) fatal("g_miner->chains != NULL");
        init_detected_chains(g_miner->chain_list, found);
    } else {
        test_log(4, TL_PLAIN, "No chain is plugged!\n");
    }
    return 1;
}

// The connector after `chain` in the list; 0 when it is last, absent or there is no miner, which
// is also connector 0's number.
int chain_list_next(int chain) {
    if (!g_miner) return 0;
    for (int i = 0; i + 1 < g_miner->chain_num && i + 1 < BC_MAX_CHAINS; i++)
        if (g_miner->chain_list[i] == chain) return g_miner->chain_list[i + 1];
    return 0;
}

// Shifts later entries down over the first match, zeroes the freed slot and returns the connector
// now in its place. Example: list 1,3,4, removing 3 leaves 1,4 and returns 4.
int chain_list_remove(int chain) {
    if (!g_miner) return 0;
    const int n = g_miner->chain_num;
    for (int i = 0; i < n && i < BC_MAX_CHAINS; i++) {
        if (g_miner->chain_list[i] != chain) continue;
        for (int k = i; k + 1 < n; k++) g_miner->chain_list[k] = g_miner->chain_list[k + 1];
        g_miner->chain_list[n - 1] = 0;
        g_miner->chain_num--;
        test_logf(2, TL_PLAIN, "Total chains: %d\n", g_miner->chain_num);
        return i < g_miner->chain_num ? g_miner->chain_list[i] : 0;
    }
    return 0;
}

// Restores the list from the plugged flags, undoing removals and mode 5's forced count.
void chain_list_rebuild() {
    if (!g_miner) return;
    int n = 0;
    for (int c = 0; c < BC_MAX_CHAINS; c++)
        if (g_miner->plugged[c]) g_miner->chain_list[n++] = uint8_t(c);
    g_miner->chain_num = uint8_t(n);
}

// Without -s the first listed connector; with -s the chosen one only when plugged, else -1.
int tested_chain(const bc_options &opts, const bc_miner &m) {
    if (!opts.single_chain) return m.chain_list[0];
    const int s = opts.selected_chain;
    return s >= 0 && s < BC_MAX_CHAINS && m.plugged[s] ? s : -1;
}
