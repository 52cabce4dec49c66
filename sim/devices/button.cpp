// The control board's button, which drives bit 16 of the FPGA hub's
// peripheral input word (0x28) and SoC pad 69, both low while it is down.
// A press held for a time of the machine's clock comes up at that time
// whoever looks: the time it comes up (the host's monotonic clock in ns,
// 0 for none) is kept in <sim dir>/mem/button, and the hub's peripheral
// window and the SoC's GPIO block release the button before they answer a
// read of its input once that time has passed. So a held press lasts what
// was asked in machine time, however late the tool that pressed it wakes
// on a loaded host.
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drv/hub.h"
#include "drv/hub_gpio.h"
#include "drv/soc_pads.h"
#include "os/os.h"
#include "sim/devices/gpio_devices.h"

namespace sim {
namespace {

constexpr uint32_t kButtonBit = 1u << 16;

uint64_t raw_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The release time's word, shared by every process of the machine; mapped
// once per process (the devices look at it on every read of the input).
uint64_t *release_word() {
    static uint64_t *const word = [] () -> uint64_t * {
        mkdir((kos::sim_dir() + "/mem").c_str(), 0755);
        const int fd = open((kos::sim_dir() + "/mem/button").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return nullptr;
        struct stat st;
        if (fstat(fd, &st) != 0 || (st.st_size < off_t(sizeof(uint64_t)) && ftruncate(fd, sizeof(uint64_t)) != 0)) {
            close(fd);
            return nullptr;
        }
        void *p = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return p == MAP_FAILED ? nullptr : static_cast<uint64_t *>(p);
    }();
    return word;
}

// Drives the button's two inputs: down (low) or up.
bool drive(bool down) {
    static volatile uint32_t *const hub = map_window_file(HUB_PERIPHERAL_PHY, HUB_PERIPHERAL_SIZE);
    if (!hub) return false;
    uint32_t *inputs = const_cast<uint32_t *>(&hub[HUB_INPUTS / 4]);
    if (down)
        __atomic_fetch_and(inputs, ~kButtonBit, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_or(inputs, kButtonBit, __ATOMIC_SEQ_CST);
    return soc_pad_set_external(kSocButtonPad, down ? 0 : 1);
}

}  // namespace

bool button_set(bool down) {
    uint64_t *w = release_word();
    if (!w) return false;
    __atomic_store_n(w, 0, __ATOMIC_SEQ_CST);  // a held press no longer comes up by itself
    return drive(down);
}

bool button_hold(uint64_t machine_ms) {
    uint64_t *w = release_word();
    if (!w) return false;
    const uint64_t until = raw_ns() + uint64_t(double(machine_ms) * 1e6 / kos::time_scale());
    __atomic_store_n(w, until ? until : 1, __ATOMIC_SEQ_CST);
    return drive(true);
}

void button_release_if_due() {
    uint64_t *w = release_word();
    if (!w) return;
    uint64_t until = __atomic_load_n(w, __ATOMIC_SEQ_CST);
    if (until == 0 || raw_ns() < until) return;
    // The first to see it due releases it, once.
    if (__atomic_compare_exchange_n(w, &until, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) drive(false);
}

bool button_wait_release() {
    uint64_t *w = release_word();
    if (!w) return false;
    for (;;) {
        const uint64_t until = __atomic_load_n(w, __ATOMIC_SEQ_CST);
        const uint64_t now = raw_ns();
        if (until == 0 || now >= until) break;
        const uint64_t left = until - now;
        timespec ts{time_t(left / 1000000000u), long(left % 1000000000u)};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    button_release_if_due();
    return true;
}

}  // namespace sim
