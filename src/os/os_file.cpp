#include "os/os.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kos {

namespace {

constexpr char kTempMark[] = ".tmp";
constexpr size_t kTempTail = 6;  // the characters mkstemp fills in

// The directory part of a path ("." for a bare name).
std::string dir_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Flush the directory entry the rename made: without it a power cut can
// bring back the old name, or no file at all, on flash.
void sync_dir_of(const char *target) {
    int dfd = open(dir_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    fsync(dfd);
    close(dfd);
}

// The signals whose default action ends the process (SIGKILL and SIGSTOP
// aside, which nothing can hold). The faults a program raises itself
// (SIGSEGV, SIGSYS, ...) stay out: holding them back would hang it. So do
// the timer signals (SIGALRM, SIGVTALRM, SIGPROF): a library that arms a
// timer of its own (a fuzzer's, a profiler's) puts its handler in place
// only over the default, and a handler kept from the load or a first write
// would take its place.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,   SIGUSR2,
                                  SIGPIPE, SIGPOLL, SIGXCPU, SIGXFSZ, SIGSTKFLT, SIGPWR};

// A mask blocks a signal in one thread only: the kernel hands a signal sent
// to the process to any thread that does not block it, and its default
// action then ends every thread, the writer's in the middle of its write.
// So the ending signals whose action is the default are caught by a handler
// that notes them, installed when the program is loaded and kept: one that
// arrives while a write is under way ends the process once the last write
// is done, one that arrives with none under way ends it at once, and no
// write begins after that. The default is never given back while the
// process lives on: the kernel takes a signal's action when a thread picks
// the signal up, and may end the process a while later, so another thread
// could begin a write in between and be cut off in the middle of it.
// Signals the program handles or ignores itself are left as they are.
pthread_mutex_t s_hold_lock = PTHREAD_MUTEX_INITIALIZER;
// The writes under way, and kDying once the process is ending.
constexpr int kDying = 1 << 30;
std::atomic<int> s_state{0};
std::atomic<int> s_noted{0};

// Ends the process on `sig` as its default action would.
void die_of(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    kill(getpid(), sig);
}

// With no write under way the process ends now; otherwise the signal waits
// for the last write's end (release_ending_signals).
void note_signal(int sig) {
    const int saved = errno;
    int none = 0;
    s_noted.compare_exchange_strong(none, sig);
    int st = s_state.load();
    while ((st & ~kDying) == 0) {
        if (s_state.compare_exchange_weak(st, st | kDying)) {
            const int noted = s_noted.load();
            die_of(noted ? noted : sig);
            break;
        }
    }
    errno = saved;
}

// The handler for each ending signal whose action is still the default.
void take_ending_signals() {
    struct sigaction note {};
    note.sa_handler = note_signal;
    sigfillset(&note.sa_mask);
    note.sa_flags = SA_RESTART;
    for (int sig : kEndingSignals) {
        struct sigaction cur {};
        if (sigaction(sig, nullptr, &cur) == 0 && !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_DFL)
            sigaction(sig, &note, nullptr);
    }
}

// Every signal but the faults a program raises itself.
void all_but_faults(sigset_t *set) {
    sigfillset(set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(set, sig);
}

// A child forked while a write is under way in another thread has no write
// of its own: it starts with nothing under way and nothing noted (the
// handlers stay, and a signal ends it at once). The forking thread blocks
// the signals across the fork, so that one sent to the child at once waits
// for that state instead of being noted.
thread_local sigset_t t_fork_mask;
void hold_before_fork() {
    sigset_t all;
    all_but_faults(&all);
    pthread_sigmask(SIG_BLOCK, &all, &t_fork_mask);
    pthread_mutex_lock(&s_hold_lock);
}
void hold_after_fork_parent() {
    pthread_mutex_unlock(&s_hold_lock);
    pthread_sigmask(SIG_SETMASK, &t_fork_mask, nullptr);
}
void hold_after_fork_child() {
    s_state.store(0);
    s_noted.store(0);
    pthread_mutex_unlock(&s_hold_lock);
    pthread_sigmask(SIG_SETMASK, &t_fork_mask, nullptr);
}

// Installed before main, while the program has one thread: a handler put in
// place later could meet a signal another thread had already taken.
[[gnu::constructor]] void hold_from_the_start() {
    pthread_atfork(hold_before_fork, hold_after_fork_parent, hold_after_fork_child);
    take_ending_signals();
}

// Called with the ending signals blocked in this thread. A process that is
// ending begins no write: the thread waits for the end.
void hold_ending_signals() {
    pthread_mutex_lock(&s_hold_lock);
    int st = s_state.load();
    for (;;) {
        if (st & kDying) {
            pthread_mutex_unlock(&s_hold_lock);
            for (;;) pause();
        }
        if (s_state.compare_exchange_weak(st, st + 1)) break;
    }
    // A program that gave a signal back its default since: taken again.
    if (st == 0) take_ending_signals();
    pthread_mutex_unlock(&s_hold_lock);
}

// Returns the signal noted while the last write was under way (0 if none);
// the process is then ending, and the caller raises it.
int release_ending_signals() {
    int noted = 0;
    pthread_mutex_lock(&s_hold_lock);
    if (((s_state.fetch_sub(1) - 1) & ~kDying) == 0) {
        noted = s_noted.exchange(0);
        if (noted) s_state.fetch_or(kDying);
    }
    pthread_mutex_unlock(&s_hold_lock);
    return noted;
}

// A sticky directory that anyone may write: there a name can be taken by
// any user, and only its owner may remove or rename it.
bool shared_dir(const std::string &path) {
    struct stat st {};
    return stat(dir_of(path).c_str(), &st) == 0 && (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
}

// Where the links at `path` end, followed one at a time up to the first
// link in a shared directory that this process's user does not own: anyone
// could have planted it there to aim a write at a file of their choosing.
struct LinkEnd {
    enum Kind {
        kExists,      // `at` names something that is no link
        kMissing,     // `at` names nothing
        kPlanted,     // `at` is such a link: never followed
        kUnresolved,  // a loop, or a link that cannot be read: `at` is `path`
    };
    std::string at;
    Kind kind;
    int hops;  // links followed to reach `at`
};

LinkEnd follow_links(const char *path) {
    std::string at = path;
    for (int hops = 0; hops < 40; hops++) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0) return {at, LinkEnd::kMissing, hops};
        if (!S_ISLNK(st.st_mode)) return {at, LinkEnd::kExists, hops};
        if (st.st_uid != geteuid() && shared_dir(at)) return {at, LinkEnd::kPlanted, hops};
        char to[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), to, sizeof to - 1);
        if (n <= 0) return {path, LinkEnd::kUnresolved, hops};
        to[n] = '\0';
        at = to[0] == '/' ? std::string(to) : dir_of(at) + "/" + to;
    }
    return {path, LinkEnd::kUnresolved, 40};
}

// The file a write of `path` replaces: the end of its links, or a planted
// link itself. A link to nothing or a loop of links is replaced itself, as
// it always was.
std::string write_target(const char *path) {
    const LinkEnd end = follow_links(path);
    return end.kind == LinkEnd::kMissing && end.hops > 0 ? std::string(path) : end.at;
}

}  // namespace

bool ends_by_default(const struct sigaction &action) {
    return !(action.sa_flags & SA_SIGINFO) && (action.sa_handler == SIG_DFL || action.sa_handler == note_signal);
}

bool write_file_atomic(const char *path, std::string_view data) {
    const std::string where = write_target(path);
    const char *target = where.c_str();

    char tmp[PATH_MAX];
    if (snprintf(tmp, sizeof tmp, "%s%sXXXXXX", target, kTempMark) >= int(sizeof tmp)) {
        errno = ENAMETOOLONG;
        return false;
    }
    // A replaced file keeps its permissions; a new one is rw-r--r--. A link
    // that is replaced itself gives nothing of what it points to.
    mode_t mode = 0644;
    struct stat old {};
    if (lstat(target, &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;

    // The temporary file must not outlive this call on any path a signal
    // can take, whichever thread the signal reaches: the ending signals are
    // blocked in this thread and held back in the others while it exists.
    // A kill -9 or a power cut can still leave one; remove_write_leftovers
    // clears those.
    sigset_t all, saved;
    all_but_faults(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    hold_ending_signals();
    // The signals held back end the process now, as they would have then.
    auto done_with_signals = [&] {
        if (const int sig = release_ending_signals()) die_of(sig);
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    };
    auto fail = [&](int fd, bool unlink_tmp) {
        const int e = errno;
        if (fd >= 0) close(fd);
        if (unlink_tmp) unlink(tmp);
        done_with_signals();
        errno = e;
        return false;
    };
    int fd = mkstemp(tmp);
    if (fd < 0) return fail(-1, false);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fd, true);
        }
        done += size_t(n);
    }
    if (fchmod(fd, mode) != 0 || fsync(fd) != 0) return fail(fd, true);
    if (close(fd) != 0) return fail(-1, true);
    if (rename(tmp, target) != 0) return fail(-1, true);
    sync_dir_of(target);
    done_with_signals();
    return true;
}

bool is_write_leftover(const char *name, const char *base) {
    const size_t blen = strlen(base);
    const size_t mlen = sizeof kTempMark - 1;
    if (strncmp(name, base, blen) != 0) return false;
    const char *rest = name + blen;
    if (strncmp(rest, kTempMark, mlen) != 0) return false;
    rest += mlen;
    if (strlen(rest) != kTempTail) return false;
    for (const char *c = rest; *c; c++)
        if (!isalnum((unsigned char)*c)) return false;
    return true;
}

int remove_write_leftovers(const char *path) {
    // Beside the file the writes replace.
    const std::string target = write_target(path);
    const size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string dir = dir_of(target);
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    int removed = 0;
    while (struct dirent *e = readdir(d)) {
        if (!is_write_leftover(e->d_name, base.c_str())) continue;
        const std::string full = dir + "/" + e->d_name;
        struct stat st {};
        if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(full.c_str()) == 0) removed++;
    }
    closedir(d);
    return removed;
}

int remove_write_leftovers_once(const char *path) {
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // Never destroyed: writers may run while the process exits.
    static std::set<std::string> &done = *new std::set<std::string>;
    pthread_mutex_lock(&lock);
    const bool first = done.insert(path).second;
    pthread_mutex_unlock(&lock);
    return first ? remove_write_leftovers(path) : 0;
}

namespace {
pthread_mutex_t s_conf_threads = PTHREAD_MUTEX_INITIALIZER;
}

ConfLock::ConfLock() {
    pthread_mutex_lock(&s_conf_threads);
    // Opened anew for each hold: the lock belongs to this open file, and
    // O_CLOEXEC keeps it out of the programs this process starts.
    int fd = open(kConfLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int rc = fd < 0 ? -1 : 0;
    if (fd >= 0)
        while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
    if (rc != 0) {
        const int e = errno;
        if (fd >= 0) close(fd);
        pthread_mutex_unlock(&s_conf_threads);
        errno = e;
        return;
    }
    fd_ = fd;
}

ConfLock::~ConfLock() {
    if (fd_ < 0) return;
    // Unlocked explicitly: a child forked meanwhile by another thread shares
    // the open file until it execs, and closing alone would leave it locked.
    flock(fd_, LOCK_UN);
    close(fd_);
    pthread_mutex_unlock(&s_conf_threads);
}

namespace {

void refused_to_stderr(const char *path, const char *what) {
    fprintf(stderr, "%s refused: it is %s, not a regular file\n", path, what);
}

std::atomic<RefusedFileFn> s_refused{refused_to_stderr};

const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

// Up to `limit` bytes of `fd` into `out`, which is cleared first; false on a
// read error. The descriptor is closed.
bool read_all(int fd, std::string &out, size_t limit) {
    out.clear();
    char buf[4096];
    bool ok = true;
    while (out.size() < limit) {
        const ssize_t n = read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out.append(buf, size_t(n));
    }
    const int e = errno;
    close(fd);
    errno = e;
    return ok;
}

}  // namespace

void set_refused_file_reporter(RefusedFileFn fn) { s_refused.store(fn ? fn : refused_to_stderr); }

namespace {

// `path` refused for what stands there (one line); -1 with errno EISDIR for
// a directory, EINVAL for the rest.
int refuse(const char *path, mode_t mode) {
    s_refused.load()(path, kind_of(mode));
    errno = S_ISDIR(mode) ? EISDIR : EINVAL;
    return -1;
}

// `fd`, opened with O_NONBLOCK, when it is a regular file (the flag cleared
// again: a regular file never waits, the flag only matters to what it is
// not); else it is closed and refused.
int regular_or_refused(int fd, const char *path) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return refuse(path, st.st_mode);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

FILE *stream_of(int fd, const char *mode) {
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, mode);
    if (!fp) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return fp;
}

}  // namespace

int open_regular(const char *path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return fd < 0 ? -1 : regular_or_refused(fd, path);
}

int open_regular_write(const char *path, int flags, mode_t mode) {
    constexpr int kNeverWaits = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // What stands at a name in a shared directory can change between the
    // look and the open (a link or a file put where there was none, a link
    // put back after it was removed): the look is taken again then, a few
    // times at most.
    LinkEnd end{path, LinkEnd::kUnresolved, 0};
    int fd = -1;
    for (int tries = 0; tries < 8; tries++) {
        end = follow_links(path);
        if (end.kind == LinkEnd::kPlanted) {
            // Replaced, never followed: the link goes, and the file is made
            // anew where it stood. An open that makes no file finds none.
            if (!(flags & O_CREAT)) {
                errno = ENOENT;
                return -1;
            }
            if (unlink(end.at.c_str()) != 0 && errno != ENOENT) return -1;
            fd = open(end.at.c_str(), flags | O_EXCL | kNeverWaits, mode);
            if (fd < 0 && errno == EEXIST) continue;
        } else {
            fd = open(end.at.c_str(), flags | kNeverWaits, mode);
            if (fd < 0 && errno == ELOOP && end.kind != LinkEnd::kUnresolved) continue;
        }
        break;
    }
    if (fd >= 0) return regular_or_refused(fd, path);
    // What an open for writing cannot take (a directory, a FIFO nobody
    // reads, a socket) is refused as any other kind that is not a file.
    const int e = errno;
    struct stat st {};
    if (lstat(end.at.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return refuse(path, st.st_mode);
    errno = e;
    return -1;
}

FILE *fopen_regular_write(const char *path, const char *mode) {
    int flags = 0;
    if (mode[0] == 'w') flags = O_CREAT | O_TRUNC;
    else if (mode[0] == 'a') flags = O_CREAT | O_APPEND;
    else {
        errno = EINVAL;
        return nullptr;
    }
    flags |= strchr(mode, '+') ? O_RDWR : O_WRONLY;
    return stream_of(open_regular_write(path, flags, 0666), mode);
}

FILE *fopen_regular(const char *path) { return stream_of(open_regular(path), "r"); }

bool read_file(const char *path, std::string &out, size_t limit) {
    out.clear();
    const int fd = open_regular(path);
    return fd >= 0 && read_all(fd, out, limit);
}

bool read_device(const char *path, std::string &out, size_t limit) {
    out.clear();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd >= 0 && read_all(fd, out, limit);
}

}  // namespace kos
