/*
 * Works out the board's VID type from the chip type, the miner subtype, the platform and GPIO
 * strap pins, then checks the set of VID type, chip type, subtype and chip count against a table
 * of known combinations. It also checks the chip technology and the I2C power supply. A mismatch
 * or a missing supply is recorded through kmx_set_errcode and kmx_save_errcode. It further reads
 * the board version from /tmp/hwver, cuts strings to their first word and writes files whole after
 * clearing leftovers of interrupted writes. The checks read the globals g_vid_type, g_chip_type,
 * g_miner_subtype and g_chip_num, which must be set beforehand.
 */
#include "misc/kmx_misc.h"

#include "drv/soc_gpio.h"
#include "module/kmx_log.h"
#include "os/os.h"
#include "platform/kmx_platform.h"
#include "zynq/zynq_gpio.h"
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hub/kmx_i2c.h"
#include "misc/kmx_errcode.h"
#include "module/kmx_log.h"
#include "os/os.h"
#include "platform/kmx_platform.h"
#include "zynq/zynq_chain.h"

// Stays -1 until set. -1 is in no subtype list, so only table rows with an empty list accept it.
int g_miner_subtype = -1;

namespace {

bool in(int v, std::initializer_list<int> set) {
    for (int s : set)
        if (v == s) return true;
    return false;
}

// Calls zynq_gpio_init with 1 on the line before reading it, and returns zynq_gpio_read's value as
// is.
int strap_line(int line) {
    zynq_gpio_init(line, 1);
    return zynq_gpio_read(line);
}

// Calls sarn_gpio_write(pad, 0, 1) before reading the pad.
int strap_pad(int pad) {
    sarn_gpio_write(pad, 0, 1);
    return sarn_gpio_read(pad);
}

}  // namespace

extern "C" int misc_get_vid_type(void) {
    if (g_chip_type == 10) return 12;
    if (g_chip_type == 169) return 15;
    const int st = g_miner_subtype;
    // Subtype 69 joins this group only when KMX_LIB_REV >= 3, the same condition as its table row.
    if (in(st, {1, 2, 4, 6, 32, 65, 67, 68}) || (st >= 14 && st <= 27) || (KMX_LIB_REV >= 3 && st == 69)) return 7;
    if (st == 3) return 5;
    if (st == 48) return 11;
    if (st == 81) return 3;
    if (st == 80) {
        switch (g_platform) {
        case ZYNQ_SPI_B3:
        case ZYNQ_SPI_B13:
        case ZYNQ_HUB_B3:
        case ZYNQ_HUB_B13: {
            const int l957 = strap_line(957), l943 = strap_line(943), l935 = strap_line(935), l956 = strap_line(956);
            return l943 * 8 + l957 * 4 + l935 * 2 + l956;
        }
        case SOC: {
            const int p161 = strap_pad(161), p144 = strap_pad(144), p145 = strap_pad(145), p146 = strap_pad(146);
            return p161 * 8 + p144 * 4 + p145 * 2 + p146;
        }
        case OPI_H3:
            return -1;
        default:
            kmx_logf(5, "the platform is undefined !!!");
            kos::terminate(0);
        }
    }
    return 15;
}

// misc_check_power_supply passes any other VID type without reading a voltage.
extern "C" bool misc_vid_type_is_i2c(void) {
    return g_vid_type == 3 || g_vid_type == 4 || g_vid_type == 5 || g_vid_type == 7;
}

extern "C" int misc_get_vendor(void) {
    // The vendor straps exist on the SoC board only.
    if (g_platform != SOC) return 0;
    // Pad 160 is the high bit: pad 160 = 1 and pad 159 = 0 give vendor 2.
    const int p160 = strap_pad(160), p159 = strap_pad(159);
    const int vendor = p160 * 2 + p159;
    // A pad that could not be read (-1) must not index the vendor names.
    return (vendor >= 0 && vendor <= 3) ? vendor : 0;
}

namespace {

constexpr int ANY = -1;

// Combinations of VID type, chip type, subtypes and chip count that belong
// together; ANY matches every value, an empty subtype list every subtype.
struct VidRow {
    int vid_type;
    int chip_type;
    std::vector<int> subtypes;
    int chip_num;
};

// Built once, on the first call. Any matching row is enough, so the row order does not change the
// result. For example, VID 7, chip 5, subtype 66 with 105 chips matches, but the same set with 104
// chips matches no row.
const std::vector<VidRow> &vid_rows() {
    static const std::vector<VidRow> rows = {
        {3, 0, {}, 68},
        {5, 5, {3}, 164},
        {7, 0, {4}, 105},
        {7, 0, {20, 24}, 140},
        {7, 5, {1}, 93},
        {7, 5, {2}, 99},
#if KMX_LIB_REV >= 3
        {7, 5, {4, 66, 69}, 105},
#else
        {7, 5, {4, 66}, 105},
#endif
        {7, 5, {14, 18, 19, 21, 22, 25, 26, 27}, 140},
        {7, 5, {15}, 148},
        {7, 5, {16, 67}, 111},
        {7, 5, {17, 32}, 114},
        {7, 5, {64}, 70},
        {7, 5, {65, 68}, 74},
        {7, 6, {6}, ANY},
        {11, 0, {}, 63},
        {13, 169, {}, 14},
        {15, ANY, {}, ANY},
    };
    return rows;
}

// Fields are tested in the order VID type, chip type, subtype, chip count, and each is compared
// against the matching global.
bool row_matches(const VidRow &r) {
    if (r.vid_type != g_vid_type) return false;
    if (r.chip_type != ANY && r.chip_type != g_chip_type) return false;
    if (!r.subtypes.empty() && std::find(r.subtypes.begin(), r.subtypes.end(), g_miner_subtype) == r.subtypes.end())
        return false;
    return r.chip_num == ANY || r.chip_num == g_chip_num;
}

}  // namespace

// True on the first row that matches. Otherwise the set is logged and stored as
// ERRCODE_INV_VIDTYPE with its four values, and false is returned.
extern "C" bool misc_check_vid_type(void) {
    for (const VidRow &r : vid_rows())
        if (row_matches(r)) return true;
    kmx_logf(5, "vidtype(%d) chiptype(%02X) and subtype(%02X) mismatching, chipnum=%d", g_vid_type, g_chip_type,
             g_miner_subtype, g_chip_num);
    char msg[128];
    snprintf(msg, sizeof msg, "vidtype:%d,chiptype:%d,subtype:%d,chipnum:%d", g_vid_type, g_chip_type,
             g_miner_subtype, g_chip_num);
    kmx_set_errcode(ERRCODE_INV_VIDTYPE, msg, false, 255, nullptr, 0);
    kmx_save_errcode();
    return false;
}

// Returns 1 for chip types 3, 6, 7, 10, 11 and 12. For chip types 0, 5, 9 and 169 it returns 2
// when the subtype is 64..68 (64..69 when KMX_LIB_REV >= 3), else 0. Any other chip type gives -1.
// Example: chip 5 with subtype 65 gives 2.
extern "C" int kmx_get_chip_tech(void) {
    if (in(g_chip_type, {3, 6, 7, 10, 11, 12})) return 1;
    if (in(g_chip_type, {0, 5, 9, 169})) {
        const int last = KMX_LIB_REV >= 3 ? 69 : 68;
        return g_miner_subtype >= 64 && g_miner_subtype <= last ? 2 : 0;
    }
    return -1;
}

// The check passes when kmx_get_i2c_psu gives false or the reading is at least 1000 (10.0 V). A
// reading of 950 logs "9.5V", records ERRCODE_PSU_LOW_VOLT with the PSU vendor, version and error
// code, and returns false.
extern "C" bool misc_check_power_supply(unsigned char chain_id) {
    if (!misc_vid_type_is_i2c()) return true;
    // Hundredths of a volt; a failed read (-1) counts as no supply.
    const float volt = kmx_i2c_get_voltage(chain_id);
    if (!kmx_get_i2c_psu(chain_id) || volt >= 1000.0f) return true;
    kmx_logf(5, "chain%d: no power supply (%.1fV)", chain_id, double(volt) / 100.0);
    get_psu_errorcode_on_i2c();
    char msg[64];
    snprintf(msg, sizeof msg, "%s %s %d", g_power_vendor, g_power_ver, g_power_errorcode);
    kmx_set_errcode(ERRCODE_PSU_LOW_VOLT, msg, false, chain_id, nullptr, 0);
    kmx_save_errcode();
    return false;
}

// Keeps only the first word: leading whitespace is skipped, and everything from the next
// whitespace on is zeroed in place. For "  abc def\n" it returns a pointer to "abc" inside the
// same buffer.
extern "C" char *misc_trim(char *str) {
    if (!str) return str;
    while (*str && isspace((unsigned char)*str)) str++;
    char *p = str;
    while (*p && !isspace((unsigned char)*p)) p++;
    while (*p) *p++ = '\0';
    return str;
}

// Only the first 8 bytes of the file are examined. "B3" and "B13" are tested as substrings and
// give 3 or 13. An unopenable file or any other text ends the program, so no other value is
// returned.
extern "C" int misc_get_board_version(void) {
    const char *path = "/tmp/hwver";
    FILE *fp = kos::fopen_regular(path);
    if (!fp) {
        kmx_logf(5, "open hwver file:%s failed! \n", path);
        kos::terminate(0);
    }
    char buf[9] = "";
    size_t n = fread(buf, 1, 8, fp);
    fclose(fp);
    buf[n] = '\0';
    if (strstr(buf, "B3")) {
        kmx_logf(2, "hardware version is B3 \n");
        return 3;
    }
    if (strstr(buf, "B13")) {
        kmx_logf(2, "hardware version is B13 \n");
        return 13;
    }
    kmx_logf(5, "unknown hardware version:%s! \n", buf);
    kos::terminate(0);
}

// Always returns -1.
extern "C" int misc_get_miner_type(void) { return -1; }

namespace {
// Logs only when n is nonzero and returns n unchanged, so callers can pass the count on.
int log_leftovers(int n, const char *path) {
    if (n) kmx_logf(3, "removed %d unfinished copies of %s", n, path);
    return n;
}
}  // namespace

// Leftover removal is only logged. The result is that of the atomic write alone.
bool misc_write_owned_file(const char *path, std::string_view text) {
    log_leftovers(kos::remove_write_leftovers_once(path), path);
    return kos::write_file_atomic(path, text);
}

// Unlike misc_write_owned_file, this removes leftovers on every call, not once.
int misc_remove_write_leftovers(const char *path) {
    return log_leftovers(kos::remove_write_leftovers(path), path);
}
