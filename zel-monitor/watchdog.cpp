// Hardware watchdog feeder. The U-Boot variable `watchdog` switches the card:
// a value containing "off" disables it (checked every 30 s); anything else
// enables it with a 90 s timeout and feeds it every 20 s.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/watchdog.h>

#include "daemon.h"
#include "misc/kmx_misc.h"
#include "module/kmx_log.h"
#include "os/os.h"
#include "os/ioctl_dev.h"

namespace zelmon {

namespace {

constexpr const char *kDevice = "/dev/watchdog";
constexpr int kTimeoutS = 90;
constexpr unsigned kFeedPeriodS = 20;
constexpr unsigned kOffPeriodS = 30;

}  // namespace

int wdt_ioctl(int fd, unsigned cmd, unsigned arg) {
    int value = int(arg);
    return kos::dev_ioctl_out(fd, cmd, &value);
}

unsigned feed_watchdog_once(WatchdogFeed &f) {
    // A card that could not be opened (driver not there yet, another
    // holder) is tried again every cycle; the failure is logged once.
    if (f.fd < 0) {
        f.fd = kos::dev_open(kDevice, O_RDWR);
        if (f.fd < 0 && !f.open_failure_logged)
            kmx_logf(5, "%s  %d open %s failed: %s !\n", "thread_feed_watchdog", __LINE__, kDevice, strerror(errno));
        f.open_failure_logged = f.fd < 0;
    }
    char value[128] = "";
    misc_get_uboot_env("watchdog", value, sizeof value);
    if (strstr(value, "off")) {
        if (f.off_pending && f.fd >= 0) {
            kmx_logf(5, "%s  %d watchdog disabled !\n", "thread_feed_watchdog", __LINE__);
            wdt_ioctl(f.fd, WDIOC_SETOPTIONS, WDIOS_DISABLECARD);
            f.off_pending = false;
            f.on_pending = true;
        }
        return kOffPeriodS;
    }
    if (f.on_pending && f.fd >= 0) {
        kmx_logf(5, "%s  %d watchdog enabled !\n", "thread_feed_watchdog", __LINE__);
        wdt_ioctl(f.fd, WDIOC_SETOPTIONS, WDIOS_ENABLECARD);
        if (wdt_ioctl(f.fd, WDIOC_SETTIMEOUT, kTimeoutS) != 0)
            kmx_logf(5, "%s  %d watchdog settimeout failed !\n", "thread_feed_watchdog", __LINE__);
        f.on_pending = false;
        f.off_pending = true;
    }
    if (f.fd >= 0) {
        const int keep_alive = 1;
        kos::dev_write(f.fd, &keep_alive, sizeof keep_alive);
    }
    return kFeedPeriodS;
}

void *thread_feed_watchdog(void *) {
    WatchdogFeed f;
    for (;;) kos::sleep_s(feed_watchdog_once(f));
}

}  // namespace zelmon
