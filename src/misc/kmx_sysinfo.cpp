// Versions, clocks and time texts, file sizes, eth0's addresses, a small
// TCP client and the legacy status-sender thread.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "misc/kmx_legacy.h"
#include "misc/kmx_misc.h"
#include "module/kmx_log.h"
#include "os/os.h"

namespace {

// Wall-clock moments set by kmx_get_start_time and kmx_get_end_time. kmx_get_total_run_time reads
// their difference, so both must be set before it is called.
struct timeval start_time;
struct timeval end_time;

// Copies src into dst (size bytes) without a final newline; false when
// nothing is left.
bool copy_value(const char *src, char *dst, size_t size) {
    // For example, "aa:bb\n" with size 18 copies "aa:bb". Longer text is cut to size - 1
    // characters.
    size_t n = strlen(src);
    if (n > 0 && src[n - 1] == '\n') n--;
    // A buffer with room for the terminator only would hand on an empty text.
    if (n == 0 || size < 2) return false;
    if (n > size - 1) n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
    return true;
}

// Largest answer misc_call_api keeps from a peer.
constexpr size_t API_REPLY_MAX = 4u << 20;
// Step by which the reply's capacity grows whenever a chunk would not fit.
constexpr size_t API_REPLY_STEP = 64u << 10;

// Returns a connected socket, -2 when no socket could be made, or -1 when connecting failed. On
// -1, errno from connect is kept across close so the caller can print it. host must be dotted IPv4
// text, because inet_addr does no name lookup.
int tcp_connect(const char *host, short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        printf("Socket initialisation failed: %s\n", strerror(errno));
        return -2;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = inet_addr(host);
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

extern "C" bool kmx_get_version_from_env(unsigned char *result, int len) {
    if (!result) {
        kmx_logf(5, "%s    %d  result is null pointer\n", __func__, __LINE__);
        return false;
    }
    // The result starts empty so that a failed lookup hands on no old text.
    if (len > 0) result[0] = '\0';
    char buf[128];
    misc_system("/sbin/fw_printenv -n image_flag\n", buf, sizeof buf);
    const char *name;
    // The first character of image_flag (a, b, 0 or 1) selects which stored version variable to
    // read. Anything else, including an empty answer, fails.
    switch (buf[0]) {
    case 'a': name = "version_a"; break;
    case 'b': name = "version_b"; break;
    case '0': name = "version_0"; break;
    case '1': name = "version_1"; break;
    default:
        kmx_logf(5, "image_flag:%s failed!\n", klog::line(buf).c_str());
        return false;
    }
    std::string cmd = std::string("/sbin/fw_printenv -n ") + name + "\n";
    misc_system(cmd.c_str(), buf, sizeof buf);
    // An unset version is no version: never hand on an empty text.
    return len > 0 && copy_value(buf, (char *)result, size_t(len));
}

extern "C" int kmx_get_fwver_from_etc(char *version) {
    if (!version) {
        kmx_logf(5, "%s  %d  version is null !\n", __func__, __LINE__);
        return -1;
    }
    const char *path = "/etc/fwrevision";
    FILE *fp = kos::fopen_regular(path);
    if (!fp) {
        kmx_logf(5, "%s  %d  open %s failed !\n", __func__, __LINE__, path);
        return -1;
    }
    // Callers hold 64 bytes.
    version[0] = '\0';
    // Only the first whitespace-separated word is read, at most 63 characters.
    const int n = fscanf(fp, "%63s", version);
    fclose(fp);
    // A word that begins with a NUL byte reads as no version at all.
    return n == 1 && version[0] ? 0 : -1;
}

// ---- clocks -------------------------------------------------------------------

extern "C" int kmx_get_systime(struct timespec *ts) {
    if (!ts) {
        kmx_logf(5, "%s failed !\n", __func__);
        kos::terminate(0);
    }
    // A monotonic count of microseconds is split into a timespec, so 2500000 us becomes 2 s and
    // 500000000 ns.
    const uint64_t us = kos::mono_us();
    ts->tv_sec = time_t(us / 1000000u);
    ts->tv_nsec = long(us % 1000000u) * 1000L;
    return 0;
}

extern "C" uint64_t kmx_get_systime_ms(void) {
    struct timespec ts;
    kmx_get_systime(&ts);
    // For example, 2 s and 500000000 ns give 2500 ms.
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

extern "C" uint64_t kmx_get_systime_s(void) {
    struct timespec ts;
    kmx_get_systime(&ts);
    return uint64_t(ts.tv_sec);
}

extern "C" void kmx_time(struct timeval *tv) {
    struct timespec ts;
    kmx_get_systime(&ts);
    // Uses the same monotonic clock as kmx_get_systime, cut to microseconds, not wall-clock time.
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

extern "C" bool kmx_get_start_time(void) {
    // Wall-clock time, unlike the monotonic kmx_get_systime.
    start_time = kos::wall_time();
    return true;
}

extern "C" bool kmx_get_end_time(void) {
    end_time = kos::wall_time();
    return true;
}

extern "C" bool kmx_timersub(struct timeval *a, struct timeval *b, struct timeval *result) {
    result->tv_sec = a->tv_sec - b->tv_sec;
    result->tv_usec = a->tv_usec - b->tv_usec;
    // Borrows a second when the microseconds go negative. For example, 5 s 200000 us minus 3 s
    // 700000 us gives 2 s and -500000 us, which becomes 1 s and 500000 us. Inputs are expected to
    // hold microseconds in 0-999999.
    if (result->tv_usec < 0) {
        result->tv_sec -= 1;
        result->tv_usec += 1000000;
    }
    return true;
}

extern "C" bool kmx_get_total_run_time(unsigned char *datetime) {
    struct timeval diff;
    kmx_timersub(&end_time, &start_time, &diff);
    // A duration, not a moment: broken down in UTC so the machine's time
    // zone does not shift the hours.
    time_t secs = diff.tv_sec;
    struct tm t;
    gmtime_r(&secs, &t);
    // The fields are counted from the epoch's start so they read as elapsed units. For example,
    // 90061 s is 1970-01-02 01:01:01 in UTC and prints as "0000-00-01 01:01:01". datetime must
    // hold 64 bytes.
    snprintf((char *)datetime, 64, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year - 70, t.tm_mon, t.tm_mday - 1,
             t.tm_hour, t.tm_min, t.tm_sec);
    return true;
}

extern "C" bool kmx_get_time_str(struct timeval *tv, unsigned char *time_str) {
    time_t secs = tv->tv_sec;
    struct tm t;
    // Uses local time, so the machine's time zone applies. time_str must hold 64 bytes.
    localtime_r(&secs, &t);
    snprintf((char *)time_str, 64, "%d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    return true;
}

extern "C" unsigned long kmx_get_file_size(const char *path) {
    struct stat st;
    // Returns 0 for a null path or a file that cannot be stat'ed, which cannot be told apart from
    // an empty file.
    if (!path || stat(path, &st) != 0) return 0;
    return (unsigned long)st.st_size;
}

// ---- network ------------------------------------------------------------------

extern "C" bool kmx_get_mac(unsigned char *mac) {
    if (!mac) {
        kmx_logf(5, "%s  %s  %d mac is null !\n", __FILE__, __func__, __LINE__);
        return false;
    }
    const char *path = "/sys/class/net/eth0/address";
    FILE *fp = fopen(path, "r");
    if (!fp) {
        kmx_logf(5, "%s    %s  %d  open %s failed !\n", __FILE__, __func__, __LINE__, path);
        return false;
    }
    char buf[21] = "";
    // At most 20 bytes are read, enough for the 17-character address and its newline.
    size_t n = fread(buf, 1, 20, fp);
    fclose(fp);
    buf[n] = '\0';
    // "aa:bb:cc:dd:ee:ff": 17 characters.
    return copy_value(buf, (char *)mac, 18);
}

extern "C" bool kmx_get_ip(unsigned char *ip) {
    bool ok = false;
    // No socket is opened when ip is null, so the call only logs and returns false.
    int fd = ip ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
    if (fd >= 0) {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "eth0");
        // Asks the kernel for eth0's IPv4 address. An interface without an address fails here.
        if (ioctl(fd, SIOCGIFADDR, &ifr) == 0) {
            char text[INET_ADDRSTRLEN];
            const struct sockaddr_in *sin = (const struct sockaddr_in *)&ifr.ifr_addr;
            if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
                memcpy(ip, text, strlen(text) + 1);  // at most 15 characters
                ok = true;
            }
        }
        close(fd);
    }
    if (!ok) kmx_logf(5, "%s  %s  %d failed !\n", __FILE__, __func__, __LINE__);
    return ok;
}

extern "C" int misc_call_api(char *command, char *host, short port) {
    int fd = tcp_connect(host, port);
    // tcp_connect already printed why no socket could be made. A failed connect is reported here
    // instead.
    if (fd == -2) return -1;
    if (fd < 0) {
        printf("Socket connect failed: %s\n", strerror(errno));
        return -1;
    }
    const size_t len = strlen(command);
    // The command goes out in one send call without its terminating zero. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE.
    if (send(fd, command, len, MSG_NOSIGNAL) < 0) {
        printf("Send failed: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    std::string reply;
    char chunk[4096];
    int rc = 0;
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // The reply is read until the peer closes the connection.
        if (n == 0) break;
        if (n < 0) {
            // Interrupted reads are retried. Any other error ends reading with -1, yet the part
            // received so far is still printed below.
            if (errno == EINTR) continue;
            printf("Recv failed: %s\n", strerror(errno));
            rc = -1;
            break;
        }
        // Grown in 64 KiB steps, up to a bound: a peer that never stops
        // sending must not take all memory.
        if (reply.size() + size_t(n) > API_REPLY_MAX) {
            // Past the bound the connection is dropped, nothing is printed, and -1 is returned.
            printf("Err: OOM (%d)\n", int(reply.capacity() + API_REPLY_STEP));
            close(fd);
            return -1;
        }
        if (reply.size() + size_t(n) > reply.capacity()) reply.reserve(reply.capacity() + API_REPLY_STEP);
        reply.append(chunk, size_t(n));
    }
    close(fd);
    // The reply is written to stdout as raw bytes, not handed back to the caller.
    fwrite(reply.data(), 1, reply.size(), stdout);
    fflush(stdout);
    return rc;
}

extern "C" bool misc_tcp_is_ok(char *host, short port) {
    // True when a TCP connect succeeds. The connection is closed right away.
    int fd = tcp_connect(host, port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// ---- legacy status sender -------------------------------------------------------

extern "C" void *kmx_send_miner_status_thread(void *argv) {
    // The thread detaches itself so no join is needed. The loop below never ends, so the final
    // return is not reached.
    pthread_detach(pthread_self());
    prctl(PR_SET_NAME, "send_status");
    dtu_config *cfg = (dtu_config *)argv;
    for (;;) {
        // Status is sent only while the lock flag reads 1, after waiting cfg's interval in seconds
        // (120 when cfg is null or the interval is below 1). Otherwise the flag is checked again
        // every 120 seconds.
        if (kmx_read_lock()) {
            const int interval = cfg && cfg->interval >= 1 ? cfg->interval : 120;
            kos::sleep_s(unsigned(interval));
            // The thread keeps no chain statistics of its own: an empty list.
            chain_status chains[9];
            memset(chains, 0, sizeof chains);
            kmx_send_status(cfg, chains);
        } else {
            kos::sleep_s(120);
        }
    }
    return nullptr;
}
