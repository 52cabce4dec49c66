// The daemon's LED server, its real loop with its summaries and its room for
// 64 waiting clients: clients connect, send their bytes in pieces, end their
// sending side, stop reading or close, while the clock moves; the server
// takes its turns in between, on a test clock, over a local socket where
// every byte is there once its call returns.
//
// Input: a script of operations, one byte each (its value modulo 8) with
// the operands it names:
//   0       a client connects
//   1 C L   client C sends the next L bytes of the input
//   2 C     client C ends its sending side
//   3 C     client C stops reading: the server's reply to it fails
//   4 C     client C closes
//   5 M     the clock moves on by M * 10 ms
//   6       the server takes a turn without waiting
//   7 M     the server takes a turn, waiting M * 10 ms at most
// (C chooses among the clients held, modulo their count.) At its end the
// clock moves past every request time and the server takes its turns.
//
// Every reply is one of the two texts, whole, and the connection closed
// after it; "true" only for a request that is a JSON object whose
// "red_light" is a prefix of "on" or "off"; every client still reading has
// its reply in the end. What the server tells counts no client twice and
// leaves none out: at most the clients it took less those served, at least
// those answered false less those whose request asked to blink.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jansson.h>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.h"
#include "fuzz_leds.h"
#include "tests/support/led_told.h"

namespace {

const std::string kTrue("{\"success\": \"true\"}", sizeof "{\"success\": \"true\"}");
const std::string kFalse("{\"success\": \"false\"}", sizeof "{\"success\": \"false\"}");
constexpr size_t kMaxClients = 300;
const sockaddr_un kAddr{AF_UNIX, "\0kmx-led-server-fuzz"};

bool prefix(const std::string &v, const char *word) { return v.size() <= strlen(word) && strncmp(v.c_str(), word, v.size()) == 0; }

// The "red_light" text of a request as the server reads it (the C text its
// bytes hold), or false when there is none.
bool red_light_of(const std::string &sent, std::string &val) {
    if (sent.size() >= 1024) return false;
    const std::string text(sent.c_str(), strnlen(sent.c_str(), sent.size()));
    json_error_t err;
    json_t *root = json_loads(text.c_str(), 0, &err);
    const char *v = json_string_value(json_object_get(root, "red_light"));
    if (v) val.assign(v, json_string_length(json_object_get(root, "red_light")));
    json_decref(root);
    return v != nullptr;
}

bool wants_true(const std::string &sent) {
    std::string v;
    return red_light_of(sent, v) && (prefix(v, "on") || prefix(v, "off"));
}

bool asks_to_blink(const std::string &sent) {
    std::string v;
    return red_light_of(sent, v) && !prefix(v, "on") && !prefix(v, "off") && prefix(v, "twinkle");
}

struct Client {
    int fd;
    std::string sent;  // what it sent so far
    bool reading = true;
    bool answered = false;
};

struct Run {
    std::vector<Client> held;  // connected and not closed by the fuzzer
    size_t taken = 0;          // connections made
    size_t pending = 0;        // made since the last turn (the backlog holds 6)
    size_t served = 0, refused_seen = 0, blink_refusals = 0;
    zelmon::LedServer *server = nullptr;

    void look_at_replies() {
        for (Client &c : held) {
            if (!c.reading || c.answered) continue;
            std::string got;
            char buf[64];
            ssize_t n;
            while ((n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, size_t(n));
            if (got.empty() && n < 0) continue;  // not yet answered
            if (n != 0) fuzz::fail("led reply", "not closed after " + got);
            if (got != kTrue && got != kFalse) fuzz::fail("led reply", got);
            if (got == kTrue && !wants_true(c.sent)) fuzz::fail("led reply", "true for: " + c.sent);
            c.answered = true;
            if (got == kTrue) {
                served++;
            } else {
                refused_seen++;
                if (asks_to_blink(c.sent)) blink_refusals++;
            }
        }
    }
    void turn(int64_t max_wait_us) {
        server->turn(max_wait_us);
        pending = 0;
        look_at_replies();
    }
    void connect_one() {
        if (taken >= kMaxClients) return;
        if (pending >= 5) turn(0);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) fuzz::fail("socket", strerror(errno));
        if (connect(fd, reinterpret_cast<const sockaddr *>(&kAddr), sizeof kAddr) != 0)
            fuzz::fail("connect", strerror(errno));
        held.push_back(Client{fd});
        taken++;
        pending++;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::setup_machine_with_leds();
    kos::set_time_scale(1);
    static kos::TestClock clock;  // this thread's clock for the whole run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return -1;
    const int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (lfd < 0 || bind(lfd, reinterpret_cast<const sockaddr *>(&kAddr), sizeof kAddr) != 0 || listen(lfd, 5) != 0)
        fuzz::fail("listening socket", strerror(errno));
    char *told_text = nullptr;
    size_t told_len = 0;
    FILE *told = open_memstream(&told_text, &told_len);
    Run run;
    {
        zelmon::LedServer server(lfd, told);
        run.server = &server;
        size_t at = 0;
        const auto next = [&](uint8_t &b) {
            if (at >= size) return false;
            b = data[at++];
            return true;
        };
        const auto chosen = [&](Client *&c) {
            uint8_t b;
            if (!next(b) || run.held.empty()) return false;
            c = &run.held[b % run.held.size()];
            return true;
        };
        uint8_t op, b;
        Client *c;
        while (next(op)) {
            switch (op % 8) {
            case 0:
                run.connect_one();
                break;
            case 1:
                if (chosen(c) && next(b)) {
                    const size_t n = std::min<size_t>(b, size - at);
                    // A client sends what it can; after the server closed, nothing.
                    const ssize_t w = send(c->fd, data + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (w > 0) c->sent.append(reinterpret_cast<const char *>(data + at), size_t(w));
                    at += n;
                }
                break;
            case 2:
                if (chosen(c)) shutdown(c->fd, SHUT_WR);
                break;
            case 3:
                if (chosen(c)) {
                    shutdown(c->fd, SHUT_RD);
                    c->reading = false;
                }
                break;
            case 4:
                if (chosen(c)) {
                    close(c->fd);
                    run.held.erase(run.held.begin() + (c - run.held.data()));
                }
                break;
            case 5:
                if (next(b)) kos::sleep_us(uint64_t(b) * 10000);
                break;
            case 6:
                run.turn(0);
                break;
            case 7:
                if (next(b)) run.turn(int64_t(b) * 10000);
                break;
            }
        }
        // Every connection taken, every request time passed, every line due told.
        run.turn(0);
        kos::sleep_s(1);
        run.turn(0);
        kos::sleep_s(1);
        run.turn(0);
        run.server = nullptr;
    }
    fclose(told);
    for (const Client &cl : run.held) {
        if (cl.reading && !cl.answered) fuzz::fail("led reply", "none for a client still reading: " + cl.sent);
        close(cl.fd);
    }
    std::istringstream lines(std::string(told_text, told_len));
    free(told_text);
    const LedTold t = led_told(lines);
    const size_t counted = t.refused + t.timed_out + t.evicted;
    if (t.unknown != 0) fuzz::fail("led told", "a line of no kind after: " + t.first);
    if (counted > run.taken - run.served)
        fuzz::fail("led told", std::to_string(counted) + " told of " + std::to_string(run.taken) + " taken, " +
                                   std::to_string(run.served) + " served");
    if (counted < run.refused_seen - run.blink_refusals)
        fuzz::fail("led told", std::to_string(counted) + " told of " + std::to_string(run.refused_seen) +
                                   " answered false");
    for (const std::string &cmd : fuzz::shell().take()) fuzz::fail("unexpected shell command", cmd);
    return 0;
}
