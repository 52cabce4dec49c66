// Test client of the LED server on 127.0.0.1:8001.
//   led-client send TEXT     one request; prints the reply, NUL shown as \0
//   led-client post TEXT     the same, then ends its sending side
//   led-client pad N         a valid request padded with blanks to N bytes
//   led-client reset         connects, sends half a request, resets
//   led-client idle          connects and sends nothing until killed
//   led-client hold          connects, sends nothing, prints the reply
//   led-client split TEXT MS one request in two segments, MS ms apart
//   led-client flood N MS    N connections one after another, each left
//                            silent and open; all closed MS ms after the last
//   led-client junk N PID MS N connections, five at a time while the server's
//                            process PID is stopped, each sending a cut object
//                            and ending its sending side; the process goes on
//                            once the five have arrived, and each reads its
//                            reply; the fives spread over MS ms at least
//   led-client told N FILE   waits until the server's standard error FILE
//                            tells N clients refused, timed out or ended early
//                            (30 s at most), then prints what it tells
//
// The connections of flood and junk never overflow the server's short listen
// backlog: a handshake the host dropped there would finish on a resent reply
// seconds later, at the host's pace, and the client's bytes after it.
#include <arpa/inet.h>
#include <dirent.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "support/led_told.h"

namespace {

// No call waits longer for the server, however loaded the host: a daemon
// that died or hangs fails its case within a minute, not at ctest's
// timeout.
constexpr int kWaitS = 30;

// The daemon may still be starting: retry for a while.
int connect_server() {
    for (int i = 0; i < 1000; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        const timeval bound{kWaitS, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8001);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
        close(fd);
        usleep(10000);
    }
    return -1;
}

// Reads the reply until the server closes and prints it, NUL shown as \0.
// Fails when the server sent nothing more for kWaitS seconds.
bool print_reply(int fd) {
    std::string reply;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, size_t(n));
    const bool timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    close(fd);
    if (timed_out) {
        printf("no reply within %d s\n", kWaitS);
        return false;
    }
    for (char c : reply) {
        if (c == '\0')
            fputs("\\0", stdout);
        else
            putchar(c);
    }
    putchar('\n');
    return true;
}

int exchange(const std::string &req, int gap_ms = -1, bool end_sending = false) {
    int fd = connect_server();
    if (fd < 0) {
        puts("connect failed");
        return 1;
    }
    if (gap_ms >= 0) {
        const size_t half = req.size() / 2;
        if (write(fd, req.data(), half) != ssize_t(half)) return 1;
        usleep(useconds_t(gap_ms) * 1000);
        if (write(fd, req.data() + half, req.size() - half) != ssize_t(req.size() - half)) return 1;
    } else if (!req.empty() && write(fd, req.data(), req.size()) != ssize_t(req.size())) {
        return 1;
    }
    if (req.empty() || end_sending) shutdown(fd, SHUT_WR);
    return print_reply(fd) ? 0 : 1;
}

// A bounded wait for a state of the host: true once `done()` holds, false
// after kWaitS seconds without it.
template <typename Done>
bool wait_for(Done done) {
    for (int i = 0; i < kWaitS * 1000; ++i) {
        if (done()) return true;
        usleep(1000);
    }
    return done();
}

// The kernel's table of TCP sockets, one entry a line: "sl local rem st ...".
std::vector<std::vector<std::string>> tcp_table() {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string w; row.size() < 5 && words >> w;) row.push_back(w);
        if (row.size() == 5) rows.push_back(row);
    }
    return rows;
}

// Connections queued on the server's listening socket, not yet taken.
long backlog() {
    for (const auto &row : tcp_table())
        if (row[1] == "00000000:1F41" && row[3] == "0A") return strtol(row[4].c_str() + row[4].find(':') + 1, nullptr, 16);
    return -1;
}

// Waits until the server's listening socket has room for one more
// connection (its backlog of 5 is full at 6).
bool backlog_room() { return wait_for([] { const long n = backlog(); return n >= 0 && n < 5; }); }

// True when the server's end of each connection has all the client sent,
// its end included (the server's end is in CLOSE_WAIT).
bool arrived(const std::vector<int> &fds) {
    std::vector<std::string> want;
    for (int fd : fds) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return false;
        char rem[32];
        snprintf(rem, sizeof rem, "0100007F:%04X", unsigned(ntohs(a.sin_port)));
        want.push_back(rem);
    }
    const auto rows = tcp_table();
    for (const std::string &rem : want) {
        bool found = false;
        for (const auto &row : rows) found = found || (row[1] == "0100007F:1F41" && row[2] == rem && row[3] == "08");
        if (!found) return false;
    }
    return true;
}

// True once every thread of process `pid` is stopped.
bool all_stopped(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    bool stopped = true;
    int tasks = 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        tasks++;
        std::ifstream in(dir + "/" + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t p = stat.rfind(')');
        stopped = stopped && p != std::string::npos && p + 2 < stat.size() && (stat[p + 2] == 'T' || stat[p + 2] == 't');
    }
    closedir(d);
    return stopped && tasks > 0;
}

// N cut requests, five at a time, each whole at the server before its
// process may take it: the server refuses each for what it is, at any pace
// of the host. A pause after each five spreads them over `ms` at least.
int junk(int n, pid_t pid, int ms) {
    int answered = 0;
    const useconds_t pause = useconds_t(ms) * 1000 / useconds_t((n + 4) / 5);
    for (int i = 0; i < n; i += 5) {
        if (i > 0) usleep(pause);
        if (kill(pid, SIGSTOP) != 0 || !wait_for([pid] { return all_stopped(pid); })) {
            kill(pid, SIGCONT);
            printf("the server's process %d did not stop\n", int(pid));
            return 1;
        }
        std::vector<int> fds;
        for (int k = i; k < n && k < i + 5; ++k) {
            const int fd = connect_server();
            if (fd < 0) break;
            if (write(fd, "{\"red_l", 7) != 7) break;
            shutdown(fd, SHUT_WR);
            fds.push_back(fd);
        }
        const bool there = wait_for([&fds] { return arrived(fds); });
        kill(pid, SIGCONT);
        for (int fd : fds) {
            char reply[64];
            if (there && read(fd, reply, sizeof reply) > 0) answered++;
            close(fd);
        }
    }
    printf("answered %d\n", answered);
    return answered == n ? 0 : 1;
}

// N connections left silent, one at a time as the listening socket has
// room, all closed `ms` after the last.
int flood(int n, int ms) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        if (!backlog_room()) break;
        const int fd = connect_server();
        if (fd < 0) break;
        fds.push_back(fd);
    }
    usleep(useconds_t(ms) * 1000);
    for (int fd : fds) close(fd);
    printf("flooded %zu\n", fds.size());
    return int(fds.size()) == n ? 0 : 1;
}

int told(size_t n, const char *path) {
    LedTold t;
    wait_for([&] {
        std::ifstream in(path);
        t = led_told(in);
        return t.refused + t.timed_out + t.evicted >= n;
    });
    printf("TOLD{%zu %zu %zu %zu %zu %zu %zu}TOLD FIRST{%s}FIRST\n", t.refused, t.timed_out, t.evicted,
           t.refusal_lines, t.timeout_lines, t.eviction_lines, t.unknown, t.first.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "send" && argc == 3) return exchange(argv[2]);
    if (cmd == "post" && argc == 3) return exchange(argv[2], -1, true);
    if (cmd == "split" && argc == 4) return exchange(argv[2], atoi(argv[3]));
    if (cmd == "pad" && argc == 3) {
        std::string req = "{\"red_light\":\"on\"}";
        req.resize(size_t(atoi(argv[2])), ' ');
        return exchange(req);
    }
    if (cmd == "hold") {
        int fd = connect_server();
        if (fd < 0) return 1;
        puts("held");
        fflush(stdout);
        return print_reply(fd) ? 0 : 1;
    }
    if (cmd == "flood" && argc == 4) return flood(atoi(argv[2]), atoi(argv[3]));
    if (cmd == "junk" && argc == 5) return junk(atoi(argv[2]), pid_t(atoi(argv[3])), atoi(argv[4]));
    if (cmd == "told" && argc == 4) return told(size_t(atol(argv[2])), argv[3]);
    if (cmd == "reset" || cmd == "idle") {
        int fd = connect_server();
        if (fd < 0) return 1;
        if (cmd == "idle") {
            puts("idle");
            fflush(stdout);
            pause();
        }
        if (write(fd, "{\"red_l", 7) != 7) return 1;
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
        return 0;
    }
    fprintf(stderr,
            "usage: led-client send TEXT | post TEXT | pad N | reset | idle | hold | split TEXT MS | flood N MS | "
            "junk N PID MS | told N FILE\n");
    return 2;
}
