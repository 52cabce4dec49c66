// The older status path: a short JSON message in a 0xAA 0xBB frame, sent
// over TCP (or UDP) without reading a reply, and the thread starters the
// mining program may use.
#include "misc/kmx_legacy.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <lz4.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "minerCloud/kmx_cloud.h"
#include "misc/kmx_ini.h"
#include "misc/kmx_misc.h"
#include "misc/kmx_pool.h"
#include "module/kmx_log.h"
#include "os/os.h"
#include "platform/kmx_platform.h"

namespace {

const char *const SRC = "kmx_misc";

// Fills an IPv4 address and reports whether it can be used. The struct is zeroed and its family
// and port set before the checks, so it is filled even when the result is false. False comes from
// a null ip, a port outside 1..65535, or text that inet_pton cannot read as a dotted IPv4 address,
// such as a host name.
bool make_addr(const char *ip, int port, struct sockaddr_in *addr) {
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(uint16_t(port));
    return ip && port > 0 && port < 65536 && inet_pton(AF_INET, ip, &addr->sin_addr) == 1;
}

// Nothing here joins or detaches the new thread, because tid is dropped; miner_status_thread
// detaches itself first. On failure the caller's function name and line go into the log.
bool start_detached(void *(*body)(void *), void *arg, const char *fn, int line) {
    pthread_t tid;
    if (pthread_create(&tid, nullptr, body, arg) == 0) return true;
    kmx_logf(5, "%s    %s  %d  failed  !\n", SRC, fn, line);
    return false;
}

// Waits 20 s, records this run's start data once, then writes the chains' temporary data to the
// INI file every 900 s (15 minutes) forever. The return is never reached.
void *miner_status_thread(void *) {
    pthread_detach(pthread_self());
    prctl(PR_SET_NAME, "miner_status");
    kos::sleep_s(20);
    kmx_legacy_miner_status_start();
    for (;;) {
        kos::sleep_s(900);
        kmx_write_chains_tmp_to_ini();
    }
    return nullptr;
}

}  // namespace

// Takes the run number from the "now:count" key of the status INI through kmx_update_count_to_ini.
// If that call fails, it only logs and goes on with b still 0, so the pool records land in section
// times_0. The start time is read before any INI work, then pools, start time, lock status, IP and
// MAC are written under that number.
void kmx_legacy_miner_status_start() {
    struct timeval start = kos::wall_time();
    int b = 0;
    if (!kmx_update_count_to_ini("now", "now:count", &b, KMX_STATUS_INI)) kmx_logf(5, "%s    %s  %d  failed !\n", SRC, __func__, __LINE__);
    // The run's number, for the INI writers that run later in this process.
    g_total_start_cnt = b;
    // A writable array, because the INI writers take a non-const char pointer.
    char path[] = KMX_STATUS_INI;
    kmx_write_pools_to_ini(b, path);
    kmx_write_starttime_to_ini(&start, b, path);
    kmx_write_lockstatus_to_ini(b, path);
    kmx_write_ip_to_ini(b, path);
    kmx_write_mac_to_ini(b, path);
    kmx_system_update_record();
    kmx_mac_record();
}

// Frame layout: 0xAA 0xBB, then a big-endian 16-bit length counting the four header bytes plus the
// payload but not the check byte, then the payload, then an XOR over the first n+4 bytes. For n=10
// the frame is 15 bytes: f[2]=0x00, f[3]=0x0E, and the check sits at f[14]. An empty vector means
// the payload was too long, and callers treat it as failure.
std::vector<unsigned char> kmx_legacy_frame(const unsigned char *payload, size_t n) {
    if (n > KMX_LEGACY_MAX_PAYLOAD) return {};
    std::vector<unsigned char> f(n + 5, 0);
    f[0] = 0xAA;
    f[1] = 0xBB;
    f[2] = uint8_t((n + 4) >> 8);
    f[3] = uint8_t(n + 4);
    if (n) memcpy(&f[4], payload, n);
    f[n + 4] = kmx_check_xor(f.data(), n + 4);
    return f;
}

extern "C" {

// buf must hold NUL-terminated text. The function opens a socket through kmx_report_socket,
// connects, writes the frame, keeps the descriptor open for 2 s and closes it without reading a
// reply. It returns true once connected, even when fewer bytes than the frame were written.
bool kmx_tcp_send(unsigned char *buf, dtu_config *dtu_cfg) {
    if (!buf || !dtu_cfg) return false;
    const char *text = reinterpret_cast<const char *>(buf);
    std::vector<unsigned char> frame;
    if (dtu_cfg->compressed) {
        // The LZ4 block of the text with its NUL; nothing in the frame says so.
        const int src = int(strlen(text)) + 1;
        // LZ4_compressBound gives 0 for an input too large for LZ4, which leaves out empty. The
        // next line then yields n = 0, and the send fails.
        std::vector<char> out(size_t(LZ4_compressBound(src)));
        const int n = out.empty() ? 0 : LZ4_compress_default(text, out.data(), src, int(out.size()));
        if (n <= 0) {
            kmx_logf(5, "%s    %s  %d   %s!\n", SRC, __func__, __LINE__, "compress data failed");
            return false;
        }
        kmx_logf(5, "compressed data successfully !s_size:%d;d_size:%d\n", src, n);
        frame = kmx_legacy_frame(reinterpret_cast<unsigned char *>(out.data()), size_t(n));
    } else {
        // Uncompressed, the NUL is not sent: the length is strlen, unlike the compressed branch.
        frame = kmx_legacy_frame(buf, strlen(text));
    }
    if (frame.empty()) {
        kmx_logf(5, "%s    %s  %d   %s!\n", SRC, __func__, __LINE__, "payload larger than the frame");
        return false;
    }

    // A negative descriptor ends the send here with no log line of its own.
    int fd = kmx_report_socket();
    if (fd < 0) return false;

    // Settings read from U-Boot never fill the chosen server: the Cloud
    // address itself is used then.
    const char *ip = dtu_cfg->usedIp ? dtu_cfg->usedIp : dtu_cfg->ip;
    const int port = dtu_cfg->usedIp ? dtu_cfg->usedPort : dtu_cfg->port;
    struct sockaddr_in addr;
    // ip is cleared only after a successful connect, so a non-null ip below marks failure of
    // either step. errno then holds EINVAL for a bad address, or connect's error.
    if (!make_addr(ip, port, &addr)) errno = EINVAL;
    else if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) ip = nullptr;
    if (ip) {
        kmx_logf(5, "%s  %d   %s ip:%s   port:%d !\n", __func__, __LINE__, strerror(errno), ip,
                 port);
        close(fd);
        return false;
    }
    // sent goes in holding the frame size. A smaller value afterwards is only logged, and the
    // result stays true.
    unsigned long long want = frame.size(), sent = want;
    keep_writing_to_file(fd, frame.data(), &sent);
    if (sent < want) kmx_logf(5, "%s  %d  write:%ld  need_write:%d    !\n", __func__, __LINE__, long(sent), int(want));
    kos::sleep_s(2);
    close(fd);
    return true;
}

// Sends one datagram of the text without its NUL, never compressed, always to dtu_cfg->ip and
// port, never to usedIp. False comes only from null arguments, an oversize payload or a failed
// socket(); a bad address or a failed sendto is logged and still returns true.
bool kmx_udp_send(unsigned char *buf, dtu_config *dtu_cfg) {
    if (!buf || !dtu_cfg) return false;
    std::vector<unsigned char> frame = kmx_legacy_frame(buf, strlen(reinterpret_cast<const char *>(buf)));
    if (frame.empty()) {
        kmx_logf(5, "%s    %s  %d  failed !\n", SRC, __func__, __LINE__);
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        kmx_logf(5, "%s    %s  %d  failed !\n", SRC, __func__, __LINE__);
        return false;
    }
    struct sockaddr_in addr;
    const bool addr_ok = make_addr(dtu_cfg->ip, dtu_cfg->port, &addr);
    if (!addr_ok) errno = EINVAL;
    if (!addr_ok || sendto(fd, frame.data(), frame.size(), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&addr),
                           sizeof addr) < 0) {
        kmx_logf(5, "%s    %s  %d  failed !    %s\n", SRC, __func__, __LINE__, strerror(errno));
        kmx_logf(5, "domain_name:%s    ip:%s   port:%d interval:%d\n", dtu_cfg->domain,
                 dtu_cfg->ip, dtu_cfg->port, dtu_cfg->interval);
    }
    close(fd);
    return true;
}

// Adds the bytes as little-endian 16-bit words; an odd last byte counts as a high byte. Carries
// are folded back into the sum until it fits in 16 bits, and the result is the complement.
// Example: bytes 01 02 03 give 0x0201 + 0x0300 = 0x0501, so *checksum becomes 0xFAFE. Returns -1
// for null pointers or len < 1, otherwise 0.
int kmx_checksum_16bit(unsigned char *buf, int len, unsigned short *checksum) {
    if (!buf || !checksum || len < 1) return -1;
    uint32_t sum = 0;
    int i = 0;
    for (; i + 1 < len; i += 2) sum += uint32_t(buf[i]) | uint32_t(buf[i + 1]) << 8;
    if (i < len) sum += uint32_t(buf[i]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    *checksum = uint16_t(~sum);
    return 0;
}

// chains_status must hold at least 8 entries. The JSON is logged and handed to kmx_tcp_send, whose
// result is ignored, so true means only that the text was built. Every value except plantId is
// sent as a string.
bool kmx_send_status(dtu_config *dtu_cfg, chain_status *chains_status) {
    if (!dtu_cfg || !chains_status) return false;
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        kmx_logf(5, "%s    %s  %d  failed !\n", "kmx_send_status", __func__, __LINE__);
        return false;
    }
    char buf[512];
    memset(buf, 0, sizeof buf);
    // buf is reused for every field and cleared before each getter. cJSON copies each string it
    // adds, so reusing buf does not change earlier fields.
    kmx_get_miner_type(buf, sizeof buf);
    cJSON_AddStringToObject(root, "type", buf);
    cJSON_AddNumberToObject(root, "plantId", dtu_cfg->plantId);
    // -1 is sent when kmx_get_fan_duty leaves duty unchanged.
    int duty = -1;
    kmx_get_fan_duty(&duty, chains_status);
    snprintf(buf, sizeof buf, "%d", duty);
    cJSON_AddStringToObject(root, "duty", buf);
    memset(buf, 0, sizeof buf);
    kmx_get_mac(reinterpret_cast<unsigned char *>(buf));
    cJSON_AddStringToObject(root, "mac", buf);
    memset(buf, 0, sizeof buf);
    kmx_get_ip(reinterpret_cast<unsigned char *>(buf));
    cJSON_AddStringToObject(root, "ip", buf);
    cJSON_AddStringToObject(root, "hwver", kmx_get_hwversion());
    memset(buf, 0, sizeof buf);
    kmx_get_dna(buf);
    cJSON_AddStringToObject(root, "dna", buf);
    memset(buf, 0, sizeof buf);
    kmx_get_version_from_env(reinterpret_cast<unsigned char *>(buf), sizeof buf);
    cJSON_AddStringToObject(root, "fwver", buf);

    pool_conf pools[KMX_POOL_NUM];
    memset(pools, 0, sizeof pools);
    kmx_get_pools(pools);
    cJSON *parr = cJSON_AddArrayToObject(root, "pools");
    // Slots with an empty URL are left out, and the rest keep their order.
    for (const pool_conf &p : pools) {
        if (!p.url[0]) continue;
        cJSON *po = cJSON_CreateObject();
        cJSON_AddStringToObject(po, "url", p.url);
        cJSON_AddStringToObject(po, "user", p.user);
        cJSON_AddStringToObject(po, "pass", p.pass);
        cJSON_AddItemToArray(parr, po);
    }
    cJSON *chains = cJSON_AddArrayToObject(root, "chains");
    // Only slots 0..7 marked valid go out. Each one's id is its index, its rate has two decimals
    // and its temperatures are integers.
    for (int i = 0; i < 8; i++) {
        const chain_status &c = chains_status[i];
        if (!c.valid) continue;
        cJSON *o = cJSON_CreateObject();
        snprintf(buf, sizeof buf, "%d", i);
        cJSON_AddStringToObject(o, "id", buf);
        snprintf(buf, sizeof buf, "%.2f", c.hash);
        cJSON_AddStringToObject(o, "rate", buf);
        snprintf(buf, sizeof buf, "%d", c.tmp_hi);
        cJSON_AddStringToObject(o, "high", buf);
        snprintf(buf, sizeof buf, "%d", c.tmp_av);
        cJSON_AddStringToObject(o, "mean", buf);
        cJSON_AddItemToArray(chains, o);
    }
    long long runtime = 0;
    kmx_get_runtime(&runtime, chains_status);
    snprintf(buf, sizeof buf, "%lld", runtime);
    cJSON_AddStringToObject(root, "runtime", buf);
    cJSON_AddStringToObject(root, "lock", kmx_get_lock_status());

    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text) {
        kmx_logf(5, "%s    %s  %d  failed !\n", "kmx_send_status", __func__, __LINE__);
        return false;
    }
    kmx_logf(5, "%s\n", text);
    kmx_tcp_send(reinterpret_cast<unsigned char *>(text), dtu_cfg);
    free(text);
    return true;
}

// The pool passwords go into the status file as they are (in plain text,
// also the decrypted ones of a locked machine): the history keeps them.
bool kmx_write_pools_to_ini(int seq_num, char *path) {
    // A locked machine reads the encrypted pool file; otherwise the factory config is read. For
    // run 3 and slot 0 the keys are "times_3:pool1", "times_3:user1" and "times_3:pass1" in
    // section times_3. A skipped empty slot does not renumber the later slots. Write results are
    // not checked, so the function always returns true.
    pool_conf pools[KMX_POOL_NUM];
    memset(pools, 0, sizeof pools);
    if (kmx_read_lock())
        kmx_parse_cg_config(pools);
    else
        kmx_parse_cgminer_config(pools);
    char section[32], key[64];
    snprintf(section, sizeof section, "times_%d", seq_num);
    for (int i = 0; i < KMX_POOL_NUM; i++) {
        if (!pools[i].url[0]) continue;
        const struct {
            const char *name, *value;
        } entries[3] = {{"pool", pools[i].url}, {"user", pools[i].user}, {"pass", pools[i].pass}};
        for (const auto &e : entries) {
            snprintf(key, sizeof key, "times_%d:%s%d", seq_num, e.name, i + 1);
            kmx_write_key_to_ini(section, key, e.value, path);
        }
    }
    return true;
}

// The status thread starts only off the SoC platform and only when g_mount_flag is set. True is
// returned even if the thread could not be created.
bool kmx_get_miner_status(void) {
    if (g_platform != SOC && g_mount_flag) start_detached(miner_status_thread, nullptr, __func__, __LINE__);
    return true;
}

// The thread gets the dtu_cfg pointer itself, not a copy, so the config must outlive the thread's
// use of it. True is returned even when creation fails.
bool kmx_send_miner_status(dtu_config *dtu_cfg) {
    start_detached(kmx_send_miner_status_thread, dtu_cfg, __func__, __LINE__);
    return true;
}

}  // extern "C"
