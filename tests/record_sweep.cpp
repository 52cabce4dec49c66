// The running record under a cut at every flash step, from every state a
// fault can leave. For each starting state the process that makes the next
// flush is ended at each of its erase and program steps (the start's own
// writes too, where it starts anew): half-way through the step or right
// after it, by a kill (the files in /tmp stay) or by a power cut (they go).
// Then a start, and a check: every record a flush had reported stored, or a
// start had found on flash, is read back once and in order, and after a kill
// every record appended is on flash or still waits in the record file. A
// last flush must then store everything that waits, each record once. With
// --depth 2 each cut is followed by a restarted program whose flush is cut
// at every step again.
//
//   kmx-record-sweep [--depth 1|2] [--every N] [--part K/N] [--long]
//                    [--state TEXT]... [--list]
//
// --every N runs every Nth cut of each level (a sample); --part K/N the
// Kth of N shares of each state's cuts (machines side by side); --long adds
// a full record file's whole catch-up (163 batches: some 8,800 cuts, the
// better part of an hour); --state keeps the states whose name holds TEXT.
// Runs inside an emulated SoC machine with an 8 MiB /tmp
// (scripts/record-sweep; ctest runs a sample). Prints a line per state and
// a total: states, cuts, lost, twice; exits 1 when any record was lost or
// stored twice, or a run went otherwise wrong.
//
// Every run is a child forked from this driver, which never calls the
// record code itself: each child starts with the library as a new process
// has it. Record ids sit in chain 0's temperature time stamp.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "module/kmx_log.h"
#include "os/os.h"
#include "record/kmx_record.h"
#include "record/kmx_record_internal.h"

namespace {

constexpr const char *kImage = "/run/sim/mtd9.img";
constexpr const char *kFaults = "/run/sim/mtd.faults";
constexpr const char *kFlashLog = "/run/sim/mtd.log";
constexpr const char *kSnapRoot = "/run/sweep";
constexpr const char *kFiller = "filler";
constexpr uint32_t kBlock = KMX_RECORD_BLOCK;
constexpr uint32_t kSlotsPerBlock = KMX_RECORD_BLOCK / KMX_RECORD_SIZE;
constexpr uint32_t kRingBlocks = (KMX_RECORD_FIRST_SLOT + KMX_RECORD_SLOTS + kSlotsPerBlock - 1) / kSlotsPerBlock;
constexpr uint32_t kRingTag = 0x9A0000, kRingCopy = 0x9C0000, kBlock0Copy = 0x9E0000;
// Where a record's id lies: chain 0's temp_timestamp.
constexpr size_t kIdAt = sizeof(machine_para) + offsetof(chain_para, temp_timestamp);
// What a count run arms: more steps than any flush makes.
constexpr long kNoEnd = 9999999;

// ---- files -------------------------------------------------------------------

bool read_all(const std::string &path, std::string &out) {
    out.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fd);
    return true;
}

bool write_all(const std::string &path, const std::string &data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    close(fd);
    return done == data.size();
}

[[noreturn]] void die(const std::string &why) {
    fprintf(stderr, "record sweep: %s\n", why.c_str());
    exit(2);
}

// The names in a folder, "." and ".." left out.
std::vector<std::string> names_in(const char *dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir);
    if (!d) return out;
    while (const struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
    return out;
}

void empty_tmp() {
    for (const std::string &f : names_in("/tmp")) {
        const std::string path = "/tmp/" + f;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (system(("rm -rf '" + path + "'").c_str()) != 0) die("cannot empty /tmp");
        } else if (unlink(path.c_str()) != 0) {
            die("cannot empty /tmp");
        }
    }
}

// A file in /tmp that leaves `room` bytes free.
void fill_tmp(uint64_t room) {
    struct statvfs fs {};
    if (statvfs("/tmp", &fs) != 0) die("statvfs /tmp");
    const uint64_t free_bytes = uint64_t(fs.f_bavail) * fs.f_frsize;
    if (free_bytes <= room) return;
    const std::string path = std::string("/tmp/") + kFiller;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || posix_fallocate(fd, 0, off_t(free_bytes - room)) != 0) die("cannot fill /tmp");
    close(fd);
}

// The machine's flash, /tmp and armed faults as one state, kept under
// /run/sweep/NAME (the filler by its size only).
void snapshot(const std::string &name) {
    const std::string dir = std::string(kSnapRoot) + "/" + name;
    if (system(("rm -rf " + dir + " && mkdir -p " + dir + "/tmp").c_str()) != 0) die("snapshot " + name);
    std::string img, text;
    if (!read_all(kImage, img) || !write_all(dir + "/mtd9.img", img)) die("snapshot image");
    if (read_all(kFaults, text)) write_all(dir + "/faults", text);
    std::string list;
    for (const std::string &f : names_in("/tmp")) {
        list += f + "\n";
        struct stat st {};
        if (f == kFiller) {
            struct statvfs fs {};
            statvfs("/tmp", &fs);
            write_all(dir + "/room", std::to_string(uint64_t(fs.f_bavail) * fs.f_frsize));
            continue;
        }
        if (lstat(("/tmp/" + f).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) die("snapshot: /tmp/" + f);
        if (!read_all("/tmp/" + f, text) || !write_all(dir + "/tmp/" + f, text)) die("snapshot /tmp/" + f);
    }
    write_all(dir + "/list", list);
}

void restore(const std::string &name) {
    const std::string dir = std::string(kSnapRoot) + "/" + name;
    std::string img, text;
    if (!read_all(dir + "/mtd9.img", img) || !write_all(kImage, img)) die("restore image");
    unlink(kFaults);
    unlink(kFlashLog);
    if (read_all(dir + "/faults", text)) write_all(kFaults, text);
    empty_tmp();
    std::string names;
    read_all(dir + "/list", names);
    std::istringstream in(names);
    for (std::string f; std::getline(in, f);) {
        if (f == kFiller) continue;
        if (!read_all(dir + "/tmp/" + f, text) || !write_all("/tmp/" + f, text)) die("restore /tmp/" + f);
    }
    if (read_all(dir + "/room", text)) fill_tmp(strtoull(text.c_str(), nullptr, 10));
}

// ---- laid-down state -----------------------------------------------------------

std::string fake_record(uint32_t id) {
    std::string r(KMX_RECORD_SIZE, '\0');
    memcpy(r.data(), &id, sizeof id);  // a time stamp of its own
    memcpy(r.data() + kIdAt, &id, sizeof id);
    return r;
}

// A ring of the records `first` to `last` (the newest KMX_RECORD_SLOTS of
// them), laid as flushes leave it: head and zeroed key in block 0, block
// 0's copy equal to it, the ring copy and its tag erased.
void lay_ring(uint32_t first, uint32_t last) {
    std::string img(KMX_RECORD_AREA, '\xFF');
    const uint32_t n = last - first + 1;
    const uint32_t total = std::min(n, KMX_RECORD_SLOTS);
    const uint32_t pos = n > KMX_RECORD_SLOTS ? (n - 1) % KMX_RECORD_SLOTS + 1 : n;
    for (uint32_t j = 0; j < total; j++) {
        const uint32_t p = (pos + KMX_RECORD_SLOTS - total + j) % KMX_RECORD_SLOTS;
        img.replace(size_t(p + KMX_RECORD_FIRST_SLOT) * KMX_RECORD_SIZE, KMX_RECORD_SIZE,
                    fake_record(last - total + 1 + j));
    }
    record_head_sec h{};
    memcpy(h.tag, "LOG#", 4);
    memcpy(h.version, "0106", 4);
    h.key_info_len = sizeof(record_key_sec);
    h.bytes_per_record = KMX_RECORD_SIZE;
    h.total_records = total;
    h.cur_pos = pos;
    h.crc = kmx_crc32(0, reinterpret_cast<const unsigned char *>(&h), offsetof(record_head_sec, crc));
    img.replace(0, sizeof h, reinterpret_cast<const char *>(&h), sizeof h);
    img.replace(sizeof h, sizeof(record_key_sec), std::string(sizeof(record_key_sec), '\0'));
    img.replace(kBlock0Copy, kBlock, img.substr(0, kBlock));
    if (!write_all(kImage, img)) die("lay ring");
}

void lay_file(uint32_t first, uint32_t last) {
    std::string f;
    for (uint32_t id = first; id <= last; id++) f += fake_record(id);
    if (!write_all(KMX_RECORD_DDR, f)) die("lay record file");
}

// ---- the children ------------------------------------------------------------

// What a child tells the driver, one line each: "app ID CRC" (appended),
// "seen N ID CRC..." (the records its head counts, oldest first), "file N
// ID CRC..." (the record file), "ok WHAT 0|1", "steps N". CRC is the
// record's CRC-32 with its event byte as 0 (a flush marks the last record
// it takes with the event): a record damaged on flash no longer matches
// the one appended.
int s_out = -1;
uint64_t s_now = 0;
std::string s_arm;  // the step end the child arms at arm()
uint64_t child_clock() { return s_now; }

void say(const std::string &line) {
    const std::string l = line + "\n";
    size_t done = 0;
    while (done < l.size()) {
        const ssize_t n = write(s_out, l.data() + done, l.size() - done);
        if (n <= 0) return;
        done += size_t(n);
    }
}

struct Rec {
    uint32_t id, crc;
};

Rec rec_of(const char *bytes) {
    char r[KMX_RECORD_SIZE];
    memcpy(r, bytes, sizeof r);
    r[offsetof(machine_para, event_type)] = 0;
    Rec out;
    memcpy(&out.id, r + kIdAt, sizeof out.id);
    out.crc = kmx_crc32(0, reinterpret_cast<const unsigned char *>(r), sizeof r);
    return out;
}

void say_recs(const char *what, const std::vector<Rec> &recs) {
    std::string l = std::string(what) + " " + std::to_string(recs.size());
    for (const Rec &r : recs) l += " " + std::to_string(r.id) + " " + std::to_string(r.crc);
    say(l);
}

std::string flash(uint32_t off, uint32_t len) {
    std::string out(len, '\0');
    if (kmx_read_flash(off, reinterpret_cast<uint8_t *>(out.data()), len) != 0) return {};
    return out;
}

// Whether the flash holds a whole copy of `img` for block `b`: block 0's
// copy, or the ring copy under a whole tag naming `b`.
bool copy_holds(uint32_t b, const std::string &img) {
    const auto crc = [](const std::string &s, size_t n) {
        return kmx_crc32(0, reinterpret_cast<const unsigned char *>(s.data()), unsigned(n));
    };
    if (b == 0) return flash(kBlock0Copy, kBlock) == img;
    const std::string tag = flash(kRingTag, 16);
    uint32_t named = 0, image_crc = 0, tag_crc = 0;
    if (tag.size() != 16 || tag.compare(0, 4, "BLK#") != 0) return false;
    memcpy(&named, tag.data() + 4, 4);
    memcpy(&image_crc, tag.data() + 8, 4);
    memcpy(&tag_crc, tag.data() + 12, 4);
    return named == b && tag_crc == crc(tag, 12) && image_crc == crc(img, img.size()) &&
           flash(kRingCopy, kBlock) == img;
}

// The records this process's head counts, oldest first. A block waiting in
// memory is read from its image; with `proved` only while its copy on flash
// holds it (a power cut now would leave that copy to the next start).
std::vector<Rec> seen(bool proved) {
    std::vector<std::string> blocks(kRingBlocks);
    for (uint32_t b = 0; b < kRingBlocks; b++) {
        const std::string kept = kmx_record::unwritten_image(b);
        blocks[b] = !kept.empty() && (!proved || copy_holds(b, kept)) ? kept : flash(b * kBlock, kBlock);
        if (blocks[b].size() != kBlock) blocks[b].assign(kBlock, '\xFF');
    }
    const record_head_sec h = g_record_head_info;
    std::vector<Rec> recs;
    for (uint32_t j = 0; j < h.total_records && h.total_records <= KMX_RECORD_SLOTS; j++) {
        const uint32_t p = (h.cur_pos + 2 * KMX_RECORD_SLOTS - h.total_records + j) % KMX_RECORD_SLOTS;
        const uint32_t slot = p + KMX_RECORD_FIRST_SLOT;
        recs.push_back(rec_of(blocks[slot / kSlotsPerBlock].data() + (slot % kSlotsPerBlock) * KMX_RECORD_SIZE));
    }
    return recs;
}

std::vector<Rec> file_recs() {
    std::string f;
    read_all(KMX_RECORD_DDR, f);
    std::vector<Rec> recs;
    for (size_t at = 0; at + KMX_RECORD_SIZE <= f.size(); at += KMX_RECORD_SIZE) recs.push_back(rec_of(f.data() + at));
    return recs;
}

// The steps of a child: each one what the program does.
struct Child {
    // A program starts at time `t` (monotonic seconds).
    void start(uint64_t t) {
        s_now = t;
        say("ok init " + std::to_string(kmx_record_init()));
        say_recs("seen", seen(false));
    }
    void fault(const char *text) { write_all(kFaults, std::string(text) + "\n"); }
    // One pass of the record thread `dt` seconds after the last: a record
    // (with the event, when asked, pending) and a flush.
    bool pass(uint32_t id, uint64_t dt, bool event = false) {
        if (event) g_force_flush_nand = EVENTS_MODE_CHANGE;
        append(id, dt);
        const bool ok = kmx_write_record_to_nand();
        say(std::string("ok flush ") + (ok ? "1" : "0"));
        if (ok) say_recs("seen", seen(false));
        return ok;
    }
    void append(uint32_t id, uint64_t dt = 60) {
        s_now += dt;
        g_chains_info[0].temp_timestamp = id;
        const uint32_t before = g_records_ddr;
        if (!kmx_write_record_to_ddr() || g_records_ddr == before) return;
        const std::vector<Rec> f = file_recs();
        if (!f.empty() && f.back().id == id) say("app " + std::to_string(id) + " " + std::to_string(f.back().crc));
    }
    // Where the cuts begin: what the process counts stored, then the step
    // end armed (before the faults that stay, such as a worn block).
    void arm() {
        say_recs("seen", seen(false));
        std::string faults;
        read_all(kFaults, faults);
        if (!s_arm.empty()) write_all(kFaults, s_arm + "\n" + faults);
    }
};

struct Report {
    bool killed = false;
    int status = 0;
    std::vector<std::vector<Rec>> seen, files;
    std::vector<Rec> appended;
    std::map<std::string, std::vector<int>> ok;
    long steps = -1;
};

std::vector<Rec> parse_recs(std::istringstream &in) {
    size_t n = 0;
    in >> n;
    std::vector<Rec> recs(n);
    for (Rec &r : recs) in >> r.id >> r.crc;
    return recs;
}

// Runs `body` in a child with `arm` as its step end; what it said.
Report run(const std::string &arm, const std::function<void(Child &)> &body) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        close(fds[0]);
        s_out = fds[1];
        s_arm = arm;
        g_log_level = 6;
        kmx_record::set_clock(child_clock);
        Child c;
        body(c);
        if (arm.compare(0, 5, "kill ") == 0 && std::to_string(kNoEnd) == arm.substr(5)) {
            // A count run: the steps made after the arm.
            std::string left;
            read_all(kFaults, left);
            const long rest = left.compare(0, 5, "kill ") == 0 ? strtol(left.c_str() + 5, nullptr, 10) : kNoEnd;
            say("steps " + std::to_string(kNoEnd - rest));
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) text.append(buf, size_t(n));
    close(fds[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    Report r;
    r.killed = WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        std::istringstream in(l);
        std::string what;
        in >> what;
        if (what == "app") {
            Rec a{};
            in >> a.id >> a.crc;
            r.appended.push_back(a);
        } else if (what == "seen") {
            r.seen.push_back(parse_recs(in));
        } else if (what == "file") {
            r.files.push_back(parse_recs(in));
        } else if (what == "ok") {
            std::string step;
            int v = 0;
            in >> step >> v;
            r.ok[step].push_back(v);
        } else if (what == "steps") {
            in >> r.steps;
        }
    }
    return r;
}

// ---- the states --------------------------------------------------------------

// Record ids: laid on flash from 1, laid in the record file from kFileIds,
// appended by the state's runs from kRunIds, by a second level's run from
// kRun2Ids, by the check from kCheckIds: each later than the ones before.
constexpr uint32_t kFileIds = 100000, kRunIds = 200000, kRun2Ids = 300000, kCheckIds = 400000;
constexpr uint64_t kT0 = 100000;  // the first start's time

struct State {
    std::string name;
    // Lays the flash and /tmp down, and runs what comes before the process
    // that makes the next flush (each run a process of its own).
    std::function<void(std::vector<Report> &)> setup;
    // That process; it calls arm() where the cuts begin.
    std::function<void(Child &)> live;
    uint64_t t_end;  // the time of its last pass
};

// A middle block's flush, as the failures below interrupt it: the erase and
// program calls in order are the tag (erase 0), the ring copy (erase 1,
// write 0), the tag (write 1), block 1 (erase 2, writes 2 and 3), block 0's
// copy (erase 3, writes 4 and 5), block 0 (erase 4, writes 6 and 7).
struct Failure {
    const char *what;
    const char *fault;
};
const Failure kFailures[] = {
    {"failed erase of a ring block", "erase 2"},    {"failed write after the erase of a ring block", "write 2"},
    {"failed erase of block 0", "erase 4"},         {"failed write after the erase of block 0", "write 6"},
    {"failed erase of the tag", "erase 0"},          {"failed write of the tag", "write 1"},
    {"failed erase of the ring copy", "erase 1"},    {"failed write of the ring copy", "write 0"},
    {"failed erase of block 0's copy", "erase 3"},   {"failed write of block 0's copy", "write 4"},
};

// A healthy ring of `stored` records and `waiting` in the record file; the
// next program's first flush (the hour's).
State healthy(const std::string &name, uint32_t stored, uint32_t waiting) {
    return {name,
            [stored, waiting](std::vector<Report> &) {
                lay_ring(1, stored);
                lay_file(kFileIds, kFileIds + waiting - 1);
            },
            [](Child &c) {
                c.arm();
                c.start(kT0);
                c.pass(kRunIds, 3600);
            },
            kT0 + 3600};
}

Report expect_run(const std::function<void(Child &)> &body, const std::string &what) {
    Report r = run("", body);
    if (r.killed || r.status != 0) die("setup run died: " + what);
    return r;
}

std::vector<State> states(bool long_ones) {
    std::vector<State> out;
    out.push_back(healthy("block 0 alone", 100, 11));
    out.push_back(healthy("a middle block", 530, 11));
    out.push_back(healthy("the last blocks", 10745, 11));
    out.push_back(healthy("the wrap", 10795, 20));
    out.push_back(healthy("a full ring", 2 * KMX_RECORD_SLOTS - 5000, 11));
    const auto middle = [] {
        lay_ring(1, 530);
        lay_file(kFileIds, kFileIds + 10);
    };
    // The program whose flush failed at `fault` goes on: its next flush, an
    // hour later.
    const auto going_on = [middle](const std::string &name, const std::string &fault) {
        return State{name,
                     [middle](std::vector<Report> &) { middle(); },
                     [fault](Child &c) {
                         c.start(kT0);
                         c.fault(fault.c_str());
                         c.pass(kRunIds, 3600);
                         c.arm();
                         c.pass(kRunIds + 1, 3600);
                     },
                     kT0 + 7200};
    };
    for (const Failure &f : kFailures) {
        const std::string fault = f.fault;
        out.push_back(going_on(f.what, fault));
        // It restarts within the hour: its first flush, at an event.
        out.push_back({"a start within the back-off after a " + std::string(f.what),
                       [middle, fault](std::vector<Report> &h) {
                           middle();
                           h.push_back(expect_run(
                               [fault](Child &c) {
                                   c.start(kT0);
                                   c.fault(fault.c_str());
                                   c.pass(kRunIds, 3600);
                               },
                               fault));
                       },
                       [](Child &c) {
                           c.arm();
                           c.start(kT0 + 4200);
                           c.pass(kRunIds + 1, 60, true);
                       },
                       kT0 + 4260});
    }
    // A worn block (ring block 1, or block 0): its erase fails at every
    // try, and the next flush, an hour later, fails there again.
    out.push_back(going_on("a worn ring block", "bad 1"));
    out.push_back(going_on("a worn block 0", "bad 0"));
    // A failed flush (at block 0's copy: no block waits), then an event
    // flush inside the back-off killed half-way through a block's write:
    // block 1's body (step 5) or block 0's (step 11). The next start, still
    // inside the back-off, keeps the copy in memory.
    for (const auto &[what, step] : {std::pair<const char *, const char *>{"ring block", "kill 5"}, {"block 0", "kill 11"}}) {
        const std::string kill = step;
        out.push_back({std::string("a ") + what + " cut short by a kill inside the back-off",
                       [middle, kill](std::vector<Report> &h) {
                           middle();
                           h.push_back(expect_run(
                               [](Child &c) {
                                   c.start(kT0);
                                   c.fault("erase 3");
                                   c.pass(kRunIds, 3600);
                               },
                               "erase 3"));
                           Report r = run("", [kill](Child &c) {
                               c.start(kT0 + 3700);
                               c.fault(kill.c_str());
                               c.pass(kRunIds + 1, 60, true);
                           });
                           if (!r.killed) die("the kill inside the back-off did not end the program");
                           h.push_back(r);
                       },
                       [](Child &c) {
                           c.arm();
                           c.start(kT0 + 3900);
                           c.pass(kRunIds + 2, 60, true);
                       },
                       kT0 + 3960});
    }
    // 140 records waiting: three batches (66, 66 and the rest) into block
    // 1, with the record file rewritten after each one, or, in a /tmp
    // without room for that, left whole until the flush ends.
    for (const bool room : {true, false}) {
        out.push_back({std::string("a catch-up of three batches ") + (room ? "with" : "without") + " room in /tmp",
                       [room](std::vector<Report> &) {
                           lay_ring(1, 600);
                           lay_file(kFileIds, kFileIds + 139);
                           if (!room) fill_tmp(8192);
                       },
                       [](Child &c) {
                           c.arm();
                           c.start(kT0);
                           c.pass(kRunIds, 3600);
                       },
                       kT0 + 3600});
    }
    // A record file that holds all the ring takes, its first 10700 records
    // on flash already (a run stored them and was killed before the file,
    // in a /tmp without room, let them go): the start leaves them at the
    // file's front, room comes back, the next append lets the oldest hour
    // go, and the flush stores the rest.
    out.push_back({"a full record file's trim",
                   [](std::vector<Report> &) {
                       lay_ring(1, 10700);
                       lay_file(1, KMX_RECORD_SLOTS);
                       fill_tmp(8192);
                   },
                   [](Child &c) {
                       c.arm();
                       c.start(kT0);
                       unlink((std::string("/tmp/") + kFiller).c_str());
                       c.append(kRunIds);
                       c.pass(kRunIds + 1, 3600);
                   },
                   kT0 + 3660});
    // The same file with nothing of it on flash: the flush after the trim
    // stores 10743 records in 163 batches (some 2,200 steps; --long).
    if (long_ones)
        out.push_back({"a full record file's trim and its whole catch-up",
                       [](std::vector<Report> &) {
                           lay_ring(1, 600);
                           lay_file(kFileIds, kFileIds + KMX_RECORD_SLOTS - 1);
                       },
                       [](Child &c) {
                           c.start(kT0);
                           c.append(kRunIds);
                           c.arm();
                           c.pass(kRunIds + 1, 3600);
                       },
                       kT0 + 3660});
    return out;
}

// ---- the verdicts ------------------------------------------------------------

struct Tally {
    long cuts = 0, lost = 0, twice = 0, wrong = 0;
    std::vector<std::string> notes;
    void add(const Tally &t) {
        cuts += t.cuts;
        lost += t.lost;
        twice += t.twice;
        wrong += t.wrong;
        for (const std::string &n : t.notes)
            if (notes.size() < 20) notes.push_back(n);
    }
    void note(const std::string &n) {
        wrong++;
        if (notes.size() < 20) notes.push_back(n);
    }
};

// What the runs so far said: the records a flush reported stored or a start
// found on flash, and every record appended.
struct History {
    std::set<uint32_t> stored, appended;
    std::map<uint32_t, uint32_t> crc;  // of the records appended
    void add(const Report &r) {
        for (const Rec &a : r.appended) {
            appended.insert(a.id);
            crc.emplace(a.id, a.crc);
        }
        for (const auto &s : r.seen) {
            const std::vector<uint32_t> seen = in_order(s);
            stored.insert(seen.begin() + long(transient(seen)), seen.end());
        }
    }
    // A full ring's batch goes into the slots of its oldest records: until
    // the head moves on, what is counted first is newer than what is counted
    // last. Those are no records the program takes as stored.
    static size_t transient(const std::vector<uint32_t> &seen) {
        size_t n = 0;
        if (seen.size() == KMX_RECORD_SLOTS)
            while (n < seen.size() && seen[n] > seen.back()) n++;
        return n;
    }
    // The ids of the records in `recs` that hold what was laid down or
    // appended; `damaged` counts the others.
    std::set<uint32_t> ids(const std::vector<Rec> &recs, long *damaged = nullptr) const {
        std::set<uint32_t> out;
        for (const Rec &r : recs) {
            const auto it = crc.find(r.id);
            const bool whole = it != crc.end() ? it->second == r.crc
                                               : r.id < kRunIds && rec_of(fake_record(r.id).data()).crc == r.crc;
            if (whole)
                out.insert(r.id);
            else if (damaged)
                ++*damaged;
        }
        return out;
    }
    std::vector<uint32_t> in_order(const std::vector<Rec> &recs, long *damaged = nullptr) const {
        const std::set<uint32_t> good = ids(recs, damaged);
        std::vector<uint32_t> out;
        for (const Rec &r : recs)
            if (good.count(r.id)) out.push_back(r.id);
        return out;
    }
};

// Records of `want` missing from `got`, which holds the ring `ring` (in a
// full ring the oldest made way for newer ones) and maybe more.
long missing(const std::set<uint32_t> &want, const std::vector<uint32_t> &got, const std::vector<uint32_t> &ring) {
    const std::set<uint32_t> have(got.begin(), got.end());
    const size_t skip = History::transient(ring);
    const bool full = ring.size() == KMX_RECORD_SLOTS && skip < ring.size();
    long n = 0;
    for (uint32_t id : want)
        if (!have.count(id) && !(full && id < ring[skip])) n++;
    return n;
}

// Ids stored more than once, and places where the order goes back.
long repeats(const std::vector<uint32_t> &ids) {
    long n = long(ids.size() - std::set<uint32_t>(ids.begin(), ids.end()).size());
    for (size_t i = 1; i < ids.size(); i++) n += ids[i] <= ids[i - 1];
    return n;
}

// The start after a cut, then a last flush: judged against `h`. `kill`: the
// record file outlived the cut.
Tally check(const History &h, bool kill, uint64_t t, const std::string &what) {
    Tally out;
    out.cuts = 1;
    // The start after the cut, on a flash whose worn block was replaced.
    unlink(kFaults);
    const Report r = run("", [t](Child &c) {
        c.start(t);
        say_recs("seen", seen(true));
        say_recs("file", file_recs());
        const bool ok = c.pass(kCheckIds, 60, true);
        say_recs("seen", seen(true));
        say_recs("file", file_recs());
        say(std::string("ok last ") + (ok ? "1" : "0"));
    });
    if (r.killed || r.status != 0 || r.seen.size() < 3 || r.files.size() != 2) {
        out.note(what + ": the check died");
        return out;
    }
    // At the start: what a flush reported stored is found on flash; after a
    // kill, every record appended is there or in the record file. After the
    // last flush: all of it on flash.
    History known = h;
    known.add(r);
    long damaged = 0;
    const std::vector<uint32_t> first = known.in_order(r.seen[1], &damaged), last = known.in_order(r.seen.back(), &damaged);
    if (damaged) out.note(what + ": " + std::to_string(damaged) + " counted slots hold no whole record");
    std::set<uint32_t> want = h.stored;
    if (kill) want.insert(h.appended.begin(), h.appended.end());
    std::vector<uint32_t> kept = first;
    if (kill) {
        const std::vector<uint32_t> waiting = known.in_order(r.files[0]);
        kept.insert(kept.end(), waiting.begin(), waiting.end());
    }
    const long at_start = std::max(missing(h.stored, first, first), kill ? missing(want, kept, first) : 0);
    out.lost = std::max(at_start, missing(want, last, last));
    // After a power cut, the records of a full ring's batch that the next
    // flush does not write over stay in the oldest slots. In order at the
    // start are the records reported stored; after the last flush also
    // those that had to be stored (after a kill, all) and the ones after the
    // cut.
    const auto in_order = [](const std::vector<uint32_t> &ids, const std::set<uint32_t> &judged) {
        std::vector<uint32_t> kept;
        for (uint32_t id : ids)
            if (judged.count(id) || id >= kCheckIds) kept.push_back(id);
        return long(ids.size() - std::set<uint32_t>(ids.begin(), ids.end()).size()) + repeats(kept);
    };
    out.twice = std::max(in_order(first, h.stored), in_order(last, want));
    if (r.ok.at("init").front() != 1) out.note(what + ": the start failed");
    if (r.ok.count("last") == 0 || r.ok.at("last").front() != 1) out.note(what + ": the last flush failed");
    if (!r.files[1].empty()) out.note(what + ": records left in the file after the last flush");
    if (out.lost || out.twice) {
        std::ostringstream n;
        n << what << ": lost " << out.lost << ", twice " << out.twice << " (found " << first.size()
          << " at the start, " << last.size() << " at the end";
        for (const std::vector<uint32_t> *seen : {static_cast<const std::vector<uint32_t> *>(&kept), &last}) {
            const std::set<uint32_t> have(seen->begin(), seen->end());
            int shown = 0;
            for (uint32_t id : want)
                if (!have.count(id) && shown++ < 4)
                    n << (shown == 1 ? seen == &kept ? "; missing at the start " : "; missing at the end " : " ") << id;
        }
        n << ")";
        if (out.notes.size() < 20) out.notes.push_back(n.str());
    }
    return out;
}

struct Options {
    int depth = 1;
    long every = 1;
    long part = 0, parts = 1;  // the first-level cuts i with i % parts == part
    std::vector<std::string> only;
    bool list = false, long_ones = false;
};

std::vector<std::string> cut_points(long steps) {
    std::vector<std::string> out;
    for (long s = 0; s < steps; s++)
        for (const char *kind : {"kill", "power"})
            for (const char *when : {"", " after"}) out.push_back(std::string(kind) + " " + std::to_string(s) + when);
    return out;
}

// The second level: from the state a cut left (snapshot "cut1"), a
// restarted program whose event flush is cut at every step.
Tally second_level(const History &h, uint64_t t, const Options &opt, const std::string &what) {
    Tally out;
    const auto body = [t](Child &c) {
        c.arm();
        c.start(t);
        c.pass(kRun2Ids, 60, true);
    };
    restore("cut1");
    const Report count = run("kill " + std::to_string(kNoEnd), body);
    if (count.steps <= 0) {
        out.note(what + ": the second flush made no step");
        return out;
    }
    long k = 0;
    for (const std::string &cut : cut_points(count.steps)) {
        if (k++ % opt.every) continue;
        restore("cut1");
        const Report r = run(cut, body);
        if (!r.killed) {
            out.note(what + " then " + cut + ": not cut");
            continue;
        }
        History h2 = h;
        h2.add(r);
        out.add(check(h2, cut.compare(0, 4, "kill") == 0, t + 600, what + " then " + cut));
    }
    return out;
}

Tally sweep(const State &s, const Options &opt) {
    Tally out;
    empty_tmp();
    unlink(kFaults);
    std::vector<Report> setup;
    s.setup(setup);
    snapshot("base");
    History base;
    for (const Report &r : setup) base.add(r);
    // The run without a cut: its steps, and its own check.
    const Report count = run("kill " + std::to_string(kNoEnd), s.live);
    if (count.steps <= 0 || count.killed) die(s.name + ": the flush made no step");
    {
        History h = base;
        h.add(count);
        Tally whole = check(h, true, s.t_end + 300, s.name + " uncut");
        whole.cuts = 0;
        out.add(whole);
    }
    long k = 0;
    for (const std::string &cut : cut_points(count.steps)) {
        const long i = k++;
        if (i % opt.parts != opt.part || (i / opt.parts) % opt.every) continue;
        restore("base");
        const Report r = run(cut, s.live);
        if (!r.killed) {
            out.note(s.name + " " + cut + ": not cut");
            continue;
        }
        History h = base;
        h.add(r);
        const bool kill = cut.compare(0, 4, "kill") == 0;
        const std::string what = s.name + " " + cut;
        if (opt.depth > 1) snapshot("cut1");
        out.add(check(h, kill, s.t_end + 300, what));
        if (opt.depth > 1) {
            // What the start finds is stored for the program after it; what
            // only the record file held is gone after a power cut.
            restore("cut1");
            const Report start = run("", [&s](Child &c) { c.start(s.t_end + 300); });
            h.add(start);
            if (!kill) h.appended.clear();
            out.add(second_level(h, s.t_end + 300, opt, what));
        }
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--depth" && i + 1 < argc) {
            opt.depth = atoi(argv[++i]);
        } else if (a == "--every" && i + 1 < argc) {
            opt.every = std::max(1L, atol(argv[++i]));
        } else if (a == "--part" && i + 1 < argc &&
                   sscanf(argv[i + 1], "%ld/%ld", &opt.part, &opt.parts) == 2 && opt.parts > 0 &&
                   opt.part >= 0 && opt.part < opt.parts) {
            i++;
        } else if (a == "--long") {
            opt.long_ones = true;
        } else if (a == "--state" && i + 1 < argc) {
            opt.only.push_back(argv[++i]);
        } else if (a == "--list") {
            opt.list = true;
        } else {
            fprintf(stderr,
                    "usage: kmx-record-sweep [--depth 1|2] [--every N] [--part K/N] [--long] [--state TEXT]... "
                    "[--list]\n");
            return 2;
        }
    }
    // The records' values without a shell: no `top` per record.
    struct Quiet : kos::ShellBackend {
        bool capture(const char *, std::string &out, size_t) override {
            out.clear();
            return true;
        }
        int status(const char *) override { return 0; }
    } quiet;
    kos::set_shell_backend(&quiet);
    if (mkdir(kSnapRoot, 0755) != 0 && errno != EEXIST) die("mkdir /run/sweep");
    const auto t0 = std::chrono::steady_clock::now();
    Tally total;
    int n = 0;
    for (const State &s : states(opt.long_ones)) {
        if (!opt.only.empty() &&
            std::none_of(opt.only.begin(), opt.only.end(), [&s](const std::string &o) { return s.name.find(o) != std::string::npos; }))
            continue;
        n++;
        if (opt.list) {
            printf("%s\n", s.name.c_str());
            continue;
        }
        const auto ts = std::chrono::steady_clock::now();
        const Tally t = sweep(s, opt);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - ts).count();
        printf("state %s: cuts %ld, lost %ld, twice %ld, wrong %ld, %.1f s\n", s.name.c_str(), t.cuts, t.lost, t.twice,
               t.wrong, secs);
        for (const std::string &note : t.notes) printf("    %s\n", note.c_str());
        fflush(stdout);
        total.add(t);
    }
    if (opt.list) return 0;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("states %d, cuts %ld, lost %ld, twice %ld, wrong %ld, time %.0f s\n", n, total.cuts, total.lost,
           total.twice, total.wrong, secs);
    return total.lost || total.twice || total.wrong || n == 0 ? 1 : 0;
}
