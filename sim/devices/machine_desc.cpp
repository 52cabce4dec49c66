#include "sim/devices/machine_desc.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "sim/devices/chip.h"
#include "sim/devices/chip_mem.h"
#include "sim/devices/refusal.h"

namespace sim {

json_t *machine_desc() {
    static json_t *desc = [] {
        const char *path = getenv("KMX_MACHINE");
        json_t *d = nullptr;
        if (path && *path) d = json_load_file(path, 0, nullptr);
        if (!json_is_object(d)) {
            json_decref(d);
            d = json_object();
        }
        return d;
    }();
    return desc;
}

json_t *board_in_slot(int slot) {
    size_t i;
    json_t *b;
    json_array_foreach(json_object_get(machine_desc(), "boards"), i, b) {
        if (json_integer_value(json_object_get(b, "slot")) == slot) return b;
    }
    return nullptr;
}

long long desc_int(json_t *obj, const char *key, long long def) {
    json_t *v = obj ? json_object_get(obj, key) : nullptr;
    return json_is_integer(v) ? json_integer_value(v) : def;
}

bool desc_bool(json_t *obj, const char *key, bool def) {
    json_t *v = obj ? json_object_get(obj, key) : nullptr;
    return json_is_boolean(v) ? json_is_true(v) : def;
}

namespace {

// The kind of value a key takes.
enum class Kind {
    Int,      // a JSON integer
    Bool,     // true or false
    Text,     // a string
    Texts,    // an array of strings
    Ints,     // an array of integers
    Boards,   // an array of board objects
    Object,   // an object checked by its own table
    TextMap,  // an object of strings (U-Boot variables, files)
    IntMap,   // an object of integers (flash partitions by number)
};

// Beyond "any" the devices' own sizes run out (an int, a time in ms).
constexpr long long kAny = 1000000, kMore = LLONG_MAX;

struct Key {
    const char *name;
    Kind kind;
    // An integer's values (the whole list's for Ints); outside them the
    // device would act otherwise than the key says.
    long long lo = -kAny, hi = kAny;
};

// Top level.
const Key kMachineKeys[] = {
    {"platform", Kind::Int},  {"boards", Kind::Boards},       {"psu", Kind::Object},     {"uboot", Kind::TextMap},
    {"files", Kind::TextMap}, {"mtd", Kind::IntMap},          {"straps", Kind::Object},  {"button_pressed", Kind::Bool},
    {"watchdog", Kind::Object}, {"uart", Kind::Object},       {"vidgen", Kind::Object},  {"hub_stuck", Kind::Texts},
    {"spi_faults", Kind::Texts}, {"mem_faults", Kind::Object},
    {"sizes", Kind::TextMap},  // the machine's own file systems' sizes, read by sim/machine
};
// A board in a slot (chip.h, hub_spi_engine.cpp, spidev.h, fpga_periph.cpp, psu.cpp).
// The values a chain can honour: a type is a reset code's nibble, a count
// a byte of the BIST reply; the bounds that hang on other keys are
// check_board's.
const Key kBoardKeys[] = {
    {"slot", Kind::Int, 0, 7},
    {"chips", Kind::Int, 0, 255},
    {"chip_type", Kind::Int, 0, 15},
    {"chip_model", Kind::Int},
    {"dead", Kind::Bool},
    {"silent_chip", Kind::Int},
    {"crc_error", Kind::Bool},
    {"temp_raw", Kind::Int},
    {"temp_never_completes", Kind::Bool},
    {"heat", Kind::Int},
    {"no_power", Kind::Bool},
    {"stop_after_jobs", Kind::Int, -1, kMore},  // -1: never
    {"volt_mv", Kind::Int},
    {"mv_per_vid", Kind::Int},
    {"min_mv", Kind::Int, 0, kAny},
    {"fixture", Kind::Bool},
    {"work_mode", Kind::Int, -1, 255},  // a byte, or -1: no answer
    {"echo_fault", Kind::Text},
    {"pll_lock_ms", Kind::Int, 0, kAny},
    {"pll_fail_mhz", Kind::Int, 1, kAny},
    {"pll_fail_chip", Kind::Int},
    {"mem_faults", Kind::Texts},
    {"power_from", Kind::Int, 0, 7},     // a supply output, by slot
    {"max_spi_speed", Kind::Int, 0, 4},  // index 5 is the fastest: above 4 none fails
    {"pulse_stuck", Kind::Bool},
    {"spi_idle_words", Kind::Int, 0, kAny},
    {"result_len", Kind::Int, 0, kAny},
};
// The keys of the chips, which a test fixture does not have; and the
// fixture's own, which a hash board does not have.
const char *const kChipKeys[] = {"chip_type", "chip_model", "dead", "silent_chip", "crc_error", "temp_raw",
                                 "temp_never_completes", "heat", "no_power", "stop_after_jobs", "volt_mv",
                                 "mv_per_vid", "min_mv", "pll_lock_ms", "pll_fail_mhz", "pll_fail_chip", "mem_faults"};
const char *const kFixtureKeys[] = {"work_mode", "echo_fault", "pulse_stuck"};
// The supply (psu.cpp): its replies carry bytes and 16-bit words.
const Key kPsuKeys[] = {
    {"absent", Kind::Bool},
    {"fail_reads", Kind::Int, 0, kAny},
    {"fail_always", Kind::Bool},
    {"bad_checksum", Kind::Bool},
    {"bad_end", Kind::Bool},
    {"write_fail", Kind::Bool},
    {"keepalive_timeout", Kind::Bool},
    {"vendor", Kind::Text},
    {"fwver", Kind::Ints, 0, 255},
    {"gp_fwver", Kind::Text},
    {"errorcode", Kind::Int, 0, 65535},
    {"sync_output", Kind::Int, 0, 255},
    {"voltage", Kind::Int, 0, 65535},
    {"current", Kind::Int, 0, 65535},
    {"offset_cv", Kind::Int, -65535, 65535},
};
const Key kStrapKeys[] = {{"board_code", Kind::Int, 0, 15}, {"vendor", Kind::Int, 0, 3}};  // 4 and 2 strap pins
const Key kWatchdogKeys[] = {{"missing", Kind::Bool}, {"timeout", Kind::Int, 1, 600}};  // the card's seconds
const Key kUartKeys[] = {{"missing", Kind::Bool}};
const Key kVidgenKeys[] = {{"absent", Kind::Bool}};
const Key kMemGateKeys[] = {{"open", Kind::Bool}, {"map", Kind::Texts}};

struct Table {
    const Key *keys;
    size_t n;
};
template <size_t N> constexpr Table table(const Key (&k)[N]) { return {k, N}; }

const std::string kDesc = "machine description: ";

Table object_table(const std::string &name) {
    if (name == "psu") return table(kPsuKeys);
    if (name == "straps") return table(kStrapKeys);
    if (name == "watchdog") return table(kWatchdogKeys);
    if (name == "uart") return table(kUartKeys);
    if (name == "vidgen") return table(kVidgenKeys);
    return table(kMemGateKeys);
}

bool all_of(json_t *v, bool (*is)(const json_t *), bool array) {
    size_t i;
    const char *k;
    json_t *x;
    if (array) {
        if (!json_is_array(v)) return false;
        json_array_foreach(v, i, x) if (!is(x)) return false;
    } else {
        if (!json_is_object(v)) return false;
        json_object_foreach(v, k, x) if (!is(x)) return false;
    }
    return true;
}
bool is_int(const json_t *v) { return json_is_integer(v); }
bool is_text(const json_t *v) { return json_is_string(v); }

std::string range(long long lo, long long hi) {
    return hi == kMore ? std::to_string(lo) + " or more" : std::to_string(lo) + ".." + std::to_string(hi);
}
bool within(const Key &key, json_t *v) {
    const long long n = json_integer_value(v);
    return n >= key.lo && n <= key.hi;
}

bool check_object(json_t *obj, Table t, const std::string &file, const std::string &where);

// Values a board's keys take beyond their kind and range: bounds that
// hang on other keys, and keys the board's kind does not have.
bool check_board(json_t *b, const std::string &where) {
    bool ok = true;
    const auto bad = [&](const std::string &why) {
        refuse(kDesc + where + why);
        ok = false;
    };
    const auto has = [&](const char *key) { return json_object_get(b, key) != nullptr; };
    const bool fixture = desc_bool(b, "fixture", false);
    for (const char *key : kChipKeys)
        if (fixture && has(key)) bad(std::string(".") + key + " on a test fixture, which has no chips");
    for (const char *key : kFixtureKeys)
        if (!fixture && has(key)) bad(std::string(".") + key + " on a board that is no test fixture");
    if (!has("slot")) bad(".slot must be 0..7");
    const long long chips = desc_int(b, "chips", 0), type = desc_int(b, "chip_type", 0);
    if (json_object_get(b, "chip_model")) {
        const long long model = desc_int(b, "chip_model", 0);
        if (model != 14 && model != 15) bad(".chip_model must be 14 or 15");
        if (type != 5) bad(".chip_model on a board whose chips are not of reset code 5");
    }
    const long long silent = desc_int(b, "silent_chip", 1);
    if (json_object_get(b, "silent_chip") && (silent < 1 || silent > chips))
        bad(".silent_chip must be a chip of the board (1.." + std::to_string(chips) + ")");
    // A PLL fault of a chip the board does not have, or with no frequency,
    // would never act.
    const long long pll_chip = desc_int(b, "pll_fail_chip", 0);
    if (json_object_get(b, "pll_fail_chip") && (pll_chip < 0 || pll_chip > chips))
        bad(".pll_fail_chip must be 0 (every chip) or a chip of the board (1.." + std::to_string(chips) + ")");
    if (json_object_get(b, "pll_fail_chip") && !json_object_get(b, "pll_fail_mhz"))
        bad(".pll_fail_chip without pll_fail_mhz");
    const char *echo = json_string_value(json_object_get(b, "echo_fault"));
    if (echo && std::string(echo) != "data" && std::string(echo) != "crc" && std::string(echo) != "none")
        bad(".echo_fault must be \"data\", \"crc\" or \"none\"");
    // Only memory chips (reset code 0xA) have the memory those faults act on;
    // a fault of a chip the board does not have would never act.
    if (json_object_get(b, "mem_faults") && (desc_int(b, "chip_type", 0) & 0xF) != 0xA)
        bad(".mem_faults on a board without memory chips");
    size_t i;
    json_t *v;
    json_array_foreach(json_object_get(b, "mem_faults"), i, v) {
        MemFault f;
        const std::string at = ".mem_faults[" + std::to_string(i) + "]";
        if (!json_is_string(v) || !MemChips::parse_fault(json_string_value(v), &f))
            bad(at + " not understood");
        else if (f.chip > chips)
            bad(at + ": no chip " + std::to_string(f.chip) + " on a board of " + std::to_string(chips) + " chips");
    }

    // What the chips' sensor can show: a 10-bit code, read in degrees and
    // mV by their process.
    const SensorProcess p = sensor_process(int(type & 0xF), int(desc_int(b, "chip_model", 0)));
    const long long n = std::clamp<long long>(chips, 1, 255);
    const long long raw = desc_int(b, "temp_raw", 0);
    if (has("temp_raw") && (raw < 0 || raw + n - 1 > 1023))
        bad(".temp_raw must be 0.." + std::to_string(1024 - n) + " (chip i reads temp_raw + i - 1, 10 bits)");
    if (has("temp_raw") && has("heat")) bad(".temp_raw with heat: the thermal model gives every reading");
    // The model's chips run up to 3 degrees above the rise, the fourth chip on.
    const long long heat_top = p.hottest() - 25 - std::min<long long>(n - 1, 3);
    const long long heat = desc_int(b, "heat", 0);
    if (heat < 0 || heat > heat_top)
        bad(".heat must be 0.." + std::to_string(heat_top) + " (the chips' sensor reads up to " +
            std::to_string(p.hottest()) + " degrees)");
    const long long top_mv = desc_int(b, "volt_mv", (type & 0xF) == 0xA ? kMemChipTopMv : kHashChipTopMv);
    if (top_mv < 0 || top_mv > p.top_mv())
        bad(".volt_mv must be 0.." + std::to_string(p.top_mv()) + " (what the chips' sensor reads)");
    // Code 255 takes the most: 255/8 steps.
    const long long step_top = std::max(0LL, (8 * top_mv + 3) / 255), step = desc_int(b, "mv_per_vid", 3);
    if (step < 0 || step > step_top)
        bad(".mv_per_vid must be 0.." + std::to_string(step_top) + " (at code 255 the regulator gives 0 mV or more)");
    return ok;
}

// The supply's texts and lists are bytes of its replies.
bool check_psu(json_t *psu, const std::string &file, const std::string &where) {
    bool ok = true;
    for (const char *key : {"vendor", "gp_fwver"}) {
        const char *t = json_string_value(json_object_get(psu, key));
        if (t && std::string(t).size() > 2) {
            refuse(file + ": " + where + key + " must be at most two characters");
            ok = false;
        }
    }
    json_t *fw = json_object_get(psu, "fwver");
    if (json_is_array(fw) && json_array_size(fw) != 2) {
        refuse(file + ": " + where + "fwver must be two numbers");
        ok = false;
    }
    return ok;
}

bool check_value(const Key &key, json_t *v, const std::string &file, const std::string &where) {
    const std::string at = where + key.name;
    const auto bad = [&](const char *want) {
        refuse(file + ": " + at + " must be " + want);
        return false;
    };
    switch (key.kind) {
    case Kind::Int:
        if (!json_is_integer(v)) return bad("an integer");
        return within(key, v) || bad(range(key.lo, key.hi).c_str());
    case Kind::Bool: return json_is_boolean(v) || bad("true or false");
    case Kind::Text: return json_is_string(v) || bad("a text");
    case Kind::Texts: return all_of(v, is_text, true) || bad("a list of texts");
    case Kind::Ints: {
        if (!all_of(v, is_int, true)) return bad("a list of integers");
        size_t i;
        json_t *x;
        json_array_foreach(v, i, x) if (!within(key, x)) return bad(("a list of " + range(key.lo, key.hi)).c_str());
        return true;
    }
    case Kind::TextMap: return all_of(v, is_text, false) || bad("an object of texts");
    case Kind::IntMap: return all_of(v, is_int, false) || bad("an object of integers");
    case Kind::Object: {
        if (!json_is_object(v)) return bad("an object");
        const bool keys = check_object(v, object_table(key.name), file, at + ".");
        return (key.name != std::string("psu") || check_psu(v, file, at + ".")) && keys;
    }
    case Kind::Boards: {
        if (!json_is_array(v)) return bad("a list of boards");
        bool ok = true;
        size_t i;
        json_t *b;
        std::map<long long, size_t> seated;  // slot -> the board in it
        json_array_foreach(v, i, b) {
            const std::string bw = at + "[" + std::to_string(i) + "]";
            if (!json_is_object(b)) {
                refuse(file + ": " + bw + " must be an object");
                ok = false;
                continue;
            }
            const bool keys = check_object(b, table(kBoardKeys), file, bw + ".");
            const bool values = check_board(b, bw);
            ok = keys && values && ok;
            // Only the first board of a slot would ever answer.
            const long long slot = desc_int(b, "slot", -1);
            if (const auto [it, first] = seated.emplace(slot, i); !first) {
                refuse(file + ": " + bw + ".slot " + std::to_string(slot) + " already holds " + at + "[" +
                       std::to_string(it->second) + "]");
                ok = false;
            }
        }
        return ok;
    }
    }
    return false;
}

bool check_object(json_t *obj, Table t, const std::string &file, const std::string &where) {
    bool ok = true;
    const char *name;
    json_t *v;
    json_object_foreach(obj, name, v) {
        const Key *key = nullptr;
        for (size_t i = 0; i < t.n; i++)
            if (t.keys[i].name == std::string(name)) key = &t.keys[i];
        if (!key) {
            refuse(file + ": unknown key " + where + name);
            ok = false;
            continue;
        }
        ok = check_value(*key, v, file, where) && ok;
    }
    return ok;
}

}  // namespace

bool check_machine_desc(json_t *desc) {
    if (!json_is_object(desc)) {
        refuse(kDesc + "not an object");
        return false;
    }
    bool ok = check_object(desc, table(kMachineKeys), "machine description", "");
    // The control boards there are.
    const long long platform = desc_int(desc, "platform", 4);
    if (platform != 1 && platform != 2 && platform != 3 && platform != 4 && platform != 16 && platform != 32) {
        refuse(kDesc + "platform must be 1, 2, 3, 4, 16 or 32");
        ok = false;
    }
    return ok;
}

bool check_psu_desc(json_t *psu, const std::string &file) {
    if (!json_is_object(psu)) {
        refuse(file + ": not an object");
        return false;
    }
    const bool keys = check_object(psu, table(kPsuKeys), file, "");
    return check_psu(psu, file, "") && keys;
}

}  // namespace sim
