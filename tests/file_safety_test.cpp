// Files replaced whole: the atomic writer keeps modes, survives kills without
// leaving its temporary files behind, and the per-chain count files never
// read back empty after their writer dies mid-write. Files in shared places:
// neither the atomic writer nor an open for writing follows another user's
// link there, and only regular files are opened.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "misc/kmx_board_check.h"
#include "misc/kmx_ini.h"
#include "misc/kmx_pool.h"
#include "os/os.h"
#include "support/log_capture.h"

namespace {

int count_leftovers(const std::string &dir, const char *base) {
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (kos::is_write_leftover(e->d_name, base)) n++;
        closedir(d);
    }
    return n;
}

void fresh_dir(const std::string &dir) {
    ASSERT_EQ(0, system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()));
}

// First of all, before this process has written anything: the ending
// signals at their default already have the handler that holds them during
// a write, it stays after one, and it ends a process that is not writing at
// once, by the signal itself.
TEST(AtomicWrite, EndingSignalsAreHeldFromTheProgramsLoadOn) {
    for (int sig : {SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction cur {};
        ASSERT_EQ(0, sigaction(sig, nullptr, &cur));
        EXPECT_NE(cur.sa_handler, SIG_DFL) << strsignal(sig);
        EXPECT_TRUE(kos::ends_by_default(cur)) << strsignal(sig);
    }
    fresh_dir("/config/load");
    ASSERT_TRUE(kos::write_file_atomic("/config/load/file", "a"));
    struct sigaction after {};
    ASSERT_EQ(0, sigaction(SIGTERM, nullptr, &after));
    EXPECT_NE(after.sa_handler, SIG_DFL);
    EXPECT_TRUE(kos::ends_by_default(after));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (;;) pause();
    }
    kill(pid, SIGTERM);
    int status = 0;
    for (int w = 0; w < 500 && waitpid(pid, &status, WNOHANG) == 0; w++) usleep(10000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        ADD_FAILURE() << "a process that was not writing outlived its SIGTERM by 5 s";
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // A default the program gave back is taken again by the next write.
    const sighandler_t note = signal(SIGHUP, SIG_DFL);
    ASSERT_TRUE(kos::write_file_atomic("/config/load/file", "b"));
    EXPECT_EQ(signal(SIGHUP, note), note);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    EXPECT_TRUE(kos::ends_by_default(dfl));
    dfl.sa_handler = SIG_IGN;
    EXPECT_FALSE(kos::ends_by_default(dfl));
}

TEST(AtomicWrite, KeepsTheModeOfAReplacedFile) {
    fresh_dir("/config/mode");
    const char *path = "/config/mode/secret";
    ASSERT_TRUE(kos::write_file_atomic(path, "a"));
    struct stat st {};
    ASSERT_EQ(0, stat(path, &st));
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // a new file
    ASSERT_EQ(0, chmod(path, 0600));
    ASSERT_TRUE(kos::write_file_atomic(path, "bb"));
    ASSERT_EQ(0, stat(path, &st));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(0, chmod(path, 0755));
    ASSERT_TRUE(kos::write_file_atomic(path, "ccc"));
    ASSERT_EQ(0, stat(path, &st));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::string text;
    ASSERT_TRUE(kos::read_file(path, text));
    EXPECT_EQ(text, "ccc");
    EXPECT_EQ(count_leftovers("/config/mode", "secret"), 0);
}

// The two writers of files in shared places: the atomic one, and an append
// as the running record's (open_regular_write).
using Writer = bool (*)(const char *path, const char *text);
bool atomic(const char *path, const char *text) { return kos::write_file_atomic(path, text); }
bool append(const char *path, const char *text) {
    const int fd = kos::open_regular_write(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    const bool ok = fd >= 0 && write(fd, text, strlen(text)) == ssize_t(strlen(text));
    if (fd >= 0) close(fd);
    return ok;
}
const Writer kWriters[] = {atomic, append};

// Whether a write of `link`, a link owned by `owner` to a file of its own
// text (mode 0600), went to that file ("followed") or replaced the link
// with a new file ("replaced"); "skip" when the link cannot be given to
// that user.
std::string write_through(const std::string &link, uid_t owner, const std::string &to, Writer writer = atomic) {
    unlink(link.c_str());
    if (!kos::write_file_atomic(to.c_str(), "old") || chmod(to.c_str(), 0600) != 0 ||
        symlink(to.c_str(), link.c_str()) != 0)
        return "cannot plant";
    if (lchown(link.c_str(), owner, owner) != 0) return "skip";
    if (!writer(link.c_str(), "new")) return "write failed";
    std::string at_link, at_target;
    kos::read_file(link.c_str(), at_link);
    kos::read_file(to.c_str(), at_target);
    struct stat st {};
    lstat(link.c_str(), &st);
    if (S_ISLNK(st.st_mode) && at_target == (writer == append ? "oldnew" : "new")) return "followed";
    // Nothing of the file it led to is taken over, its mode neither.
    if (S_ISREG(st.st_mode) && at_link == "new" && at_target == "old" && (st.st_mode & 07777) == 0644)
        return "replaced";
    return "link " + std::to_string(S_ISLNK(st.st_mode)) + ", target " + at_target;
}

TEST(AtomicWrite, ALinkAnotherUserPlantedInASharedPlaceIsReplacedNotFollowed) {
    // Only a sticky directory anyone may write is shared: there another
    // user's link is not followed, the writer's own is.
    struct Case {
        mode_t dir_mode;
        uid_t owner;
        const char *verdict;
    };
    const uid_t me = geteuid(), other = me == 1000 ? 1001 : 1000;
    const Case cases[] = {
        {01777, other, "replaced"}, {01777, me, "followed"}, {0777, other, "followed"},
        {01755, other, "followed"}, {0755, other, "followed"},
    };
    fresh_dir("/config/links");
    for (const Writer w : kWriters)
        for (const Case &c : cases) {
            const std::string dir = "/config/links/d" + std::to_string(c.dir_mode);
            mkdir(dir.c_str(), 0755);
            ASSERT_EQ(0, chmod(dir.c_str(), c.dir_mode));
            const std::string got = write_through(dir + "/f", c.owner, "/config/links/target", w);
            if (got == "skip") GTEST_SKIP() << "the machine cannot give a file to another user";
            EXPECT_EQ(got, c.verdict) << (w == append ? "append " : "atomic ") << std::oct << c.dir_mode << " owner "
                                      << std::dec << c.owner;
        }
    const std::string shared = "/config/links/d" + std::to_string(01777) + "/";
    // An open that makes no file finds none where another's link stands,
    // and leaves the link be.
    ASSERT_EQ("replaced", write_through(shared + "planted", other, "/config/links/target", append));
    ASSERT_EQ(0, unlink((shared + "planted").c_str()));
    ASSERT_EQ(0, symlink("/config/links/target", (shared + "planted").c_str()));
    ASSERT_EQ(0, lchown((shared + "planted").c_str(), other, other));
    errno = 0;
    EXPECT_EQ(kos::open_regular_write((shared + "planted").c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    struct stat st {};
    ASSERT_EQ(0, lstat((shared + "planted").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(0, unlink((shared + "planted").c_str()));
    // Followed link by link: the writer's own link to another's stops there.
    ASSERT_EQ(0, symlink("planted", (shared + "mine").c_str()));
    EXPECT_EQ(write_through(shared + "planted", other, "/config/links/target"), "replaced");
    EXPECT_EQ(0, unlink((shared + "planted").c_str()));
    ASSERT_EQ(0, symlink("/config/links/target", (shared + "planted").c_str()));
    ASSERT_EQ(0, lchown((shared + "planted").c_str(), other, other));
    ASSERT_TRUE(kos::write_file_atomic((shared + "mine").c_str(), "through mine"));
    std::string text;
    ASSERT_TRUE(kos::read_file("/config/links/target", text));
    EXPECT_EQ(text, "old");
    ASSERT_TRUE(kos::read_file((shared + "planted").c_str(), text));
    EXPECT_EQ(text, "through mine");
    ASSERT_EQ(0, lstat((shared + "mine").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A link to nothing is replaced itself by the atomic writer, as before;
    // an open makes the file it leads to, as open(2) does.
    ASSERT_EQ(0, symlink("/config/links/none/x", "/config/links/dangling"));
    ASSERT_TRUE(kos::write_file_atomic("/config/links/dangling", "d"));
    ASSERT_EQ(0, lstat("/config/links/dangling", &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(0, symlink("made", "/config/links/to-be-made"));
    ASSERT_TRUE(append("/config/links/to-be-made", "m"));
    ASSERT_EQ(0, lstat("/config/links/to-be-made", &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_TRUE(kos::read_file("/config/links/made", text));
    EXPECT_EQ(text, "m");
    // The leftovers that go are those beside the file the writes replace.
    ASSERT_TRUE(kos::write_file_atomic("/config/links/target.tmpAAAAAA", "left"));
    ASSERT_TRUE(kos::write_file_atomic((shared + "planted.tmpBBBBBB").c_str(), "left"));
    EXPECT_EQ(kos::remove_write_leftovers((shared + "mine").c_str()), 1);
    EXPECT_EQ(access((shared + "planted.tmpBBBBBB").c_str(), F_OK), -1);
    EXPECT_EQ(access("/config/links/target.tmpAAAAAA", F_OK), 0);
}

// Reading or writing what others may put in place: a regular file, or a
// link to one, is opened; anything else is refused at once with one line,
// and a missing file fails without one.
TEST(OutsideFiles, OnlyRegularFilesAreReadAndNothingIsWaitedOn) {
    fresh_dir("/config/kinds");
    ASSERT_TRUE(kos::write_file_atomic("/config/kinds/file", "text"));
    ASSERT_EQ(0, symlink("file", "/config/kinds/link"));
    ASSERT_EQ(0, mkfifo("/config/kinds/fifo", 0644));
    ASSERT_EQ(0, symlink("fifo", "/config/kinds/link-to-fifo"));
    ASSERT_EQ(0, mkdir("/config/kinds/dir", 0755));
    // A name may come from outside: its line shows it escaped.
    ASSERT_EQ(0, mkfifo("/config/kinds/\x1b[2J\n", 0644));
    struct Case {
        const char *path, *kind;
        int err;
    };
    const Case cases[] = {
        {"/config/kinds/file", nullptr, 0},          {"/config/kinds/link", nullptr, 0},
        {"/config/kinds/fifo", "a FIFO", EINVAL},    {"/config/kinds/link-to-fifo", "a FIFO", EINVAL},
        {"/config/kinds/dir", "a directory", EISDIR}, {"/dev/null", "a character device", EINVAL},
        {"/config/kinds/none", nullptr, ENOENT},      {"/config/kinds/\x1b[2J\n", "a FIFO", EINVAL},
    };
    for (const Case &c : cases) {
        log_capture_clear();
        std::string text = "stale";
        errno = 0;
        const bool read = kos::read_file(c.path, text);
        const int err = errno;
        EXPECT_EQ(read, c.err == 0) << c.path;
        EXPECT_EQ(text, c.err == 0 ? "text" : "") << c.path;
        if (c.err) {
            EXPECT_EQ(err, c.err) << c.path;
        }
        FILE *fp = kos::fopen_regular(c.path);
        EXPECT_EQ(fp != nullptr, c.err == 0) << c.path;
        if (fp) {
            char line[8] = {};
            EXPECT_TRUE(fgets(line, sizeof line, fp) && std::string(line) == "text") << c.path;
            EXPECT_EQ(fcntl(fileno(fp), F_GETFL) & O_NONBLOCK, 0) << c.path;
            fclose(fp);
        }
        errno = 0;
        const int fd = kos::open_regular_write(c.path, O_WRONLY | O_APPEND);
        EXPECT_EQ(fd >= 0, c.err == 0) << c.path;
        if (fd < 0) {
            EXPECT_EQ(errno, c.err) << c.path;
        } else {
            EXPECT_EQ(fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND) << c.path;
            close(fd);
        }
        const std::string shown = strchr(c.path, '\x1b') ? "/config/kinds/\\x1b[2J\\x0a" : c.path;
        const std::string line = c.kind ? shown + " refused: it is " + c.kind + ", not a regular file\n" : "";
        const auto &lines = log_captured();
        EXPECT_EQ(lines.size(), c.kind ? 3u : 0u) << c.path;  // one for each of the three opens
        for (const LogLine &l : lines) EXPECT_EQ(l.text, line) << c.path;
    }
    // A device the layout gives is read as it is.
    std::string zeros;
    EXPECT_TRUE(kos::read_device("/dev/zero", zeros, 5));
    EXPECT_EQ(zeros, std::string(5, '\0'));
}

TEST(AtomicWrite, LeftoverNamesAndTheirRemoval) {
    EXPECT_TRUE(kos::is_write_leftover("dtu.conf.tmpA1b2C3", "dtu.conf"));
    EXPECT_FALSE(kos::is_write_leftover("dtu.conf.tmpA1b2C", "dtu.conf"));    // five characters
    EXPECT_FALSE(kos::is_write_leftover("dtu.conf.tmpA1b2C34", "dtu.conf"));  // seven
    EXPECT_FALSE(kos::is_write_leftover("dtu.conf.tmpA1b2C-", "dtu.conf"));
    EXPECT_FALSE(kos::is_write_leftover("dtu.conf.bakA1b2C3", "dtu.conf"));
    EXPECT_FALSE(kos::is_write_leftover("cg.conf.tmpA1b2C3", "dtu.conf"));
    EXPECT_FALSE(kos::is_write_leftover("dtu.conf", "dtu.conf"));

    fresh_dir("/config/left");
    for (const char *name : {"file.tmpAAAAAA", "file.tmpz9z9z9", "file.tmpshort", "file.bak", "other.tmpAAAAAA"})
        ASSERT_TRUE(kos::write_file_atomic(("/config/left/" + std::string(name)).c_str(), "x"));
    ASSERT_EQ(0, mkdir("/config/left/file.tmpDIRDIR", 0755));  // only files go
    EXPECT_EQ(kos::remove_write_leftovers("/config/left/file"), 2);
    EXPECT_EQ(access("/config/left/file.tmpAAAAAA", F_OK), -1);
    EXPECT_EQ(access("/config/left/file.tmpz9z9z9", F_OK), -1);
    EXPECT_EQ(access("/config/left/file.tmpshort", F_OK), 0);
    EXPECT_EQ(access("/config/left/file.bak", F_OK), 0);
    EXPECT_EQ(access("/config/left/other.tmpAAAAAA", F_OK), 0);
    EXPECT_EQ(access("/config/left/file.tmpDIRDIR", F_OK), 0);
    EXPECT_EQ(kos::remove_write_leftovers("/config/left/file"), 0);
}

// A writer that replaces one file as fast as it can, killed at random times.
template <typename Body>
void kill_repeatedly(int tries, int sig, Body body) {
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    for (int i = 0; i < tries; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (;;) body();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        kill(pid, sig);
        // A writer that outlives its signal by 5 s has lost it.
        int status = 0;
        for (int w = 0; w < 500 && waitpid(pid, &status, WNOHANG) == 0; w++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(pid, &status, WNOHANG) == 0) {
            ADD_FAILURE() << "the writer did not end on signal " << sig;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;  // one is enough: the rest would each wait as long
        }
    }
}

TEST(AtomicWrite, TerminatingSignalsLeaveNoTemporaryFile) {
    fresh_dir("/config/term");
    const std::string big(64 * 1024, 'x');
    // There before the kills, as the file the writers replace is on the
    // board: on a loaded host every kill may land before a first rename.
    ASSERT_TRUE(kos::write_file_atomic("/config/term/cgminer.conf", big));
    kill_repeatedly(150, SIGTERM, [&] { kos::write_file_atomic("/config/term/cgminer.conf", big); });
    EXPECT_EQ(count_leftovers("/config/term", "cgminer.conf"), 0);
    std::string text;
    ASSERT_TRUE(kos::read_file("/config/term/cgminer.conf", text));
    EXPECT_EQ(text, big);
}

TEST(AtomicWrite, TerminatingSignalsLeaveNoTemporaryFileInAThreadedWriter) {
    // The daemon and the mining program write from one thread while others
    // run: the kernel gives a SIGTERM sent to the process to a thread that
    // does not block it, here the sleeping one.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // The children start with the action the programs have on the
        // board: the default, which the first write takes over for good (a
        // shell in the background ignores SIGINT). A signal a thread took
        // while the default was still in place could end the process in the
        // middle of a later write.
        const sighandler_t before = signal(sig, SIG_DFL);
        fresh_dir("/config/mt");
        const std::string big(64 * 1024, 'y');
        ASSERT_TRUE(kos::write_file_atomic("/config/mt/status.ini", big));
        bool started = false;
        kill_repeatedly(sig == SIGTERM ? 300 : 100, sig, [&] {
            if (!started) {
                started = true;
                std::thread([] {
                    for (;;) pause();
                }).detach();
            }
            kos::write_file_atomic("/config/mt/status.ini", big);
        });
        EXPECT_EQ(count_leftovers("/config/mt", "status.ini"), 0) << strsignal(sig);
        std::string text;
        ASSERT_TRUE(kos::read_file("/config/mt/status.ini", text));
        EXPECT_EQ(text, big);
        signal(sig, before);
    }
}

TEST(AtomicWrite, ASignalHeldBackStillEndsTheProcessAfterTheWrite) {
    fresh_dir("/config/end");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::thread([] {
            for (;;) pause();
        }).detach();
        // The signal reaches the sleeping thread during the write.
        const std::string big(4 << 20, 'z');
        std::thread([] {
            usleep(1000);
            kill(getpid(), SIGTERM);
        }).detach();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) kos::write_file_atomic("/config/end/file", big);
        _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(count_leftovers("/config/end", "file"), 0);
    // A handler the program installed itself is left in place.
    static volatile sig_atomic_t seen = 0;
    struct sigaction own {};
    own.sa_handler = [](int) { seen = 1; };
    struct sigaction old {};
    ASSERT_EQ(0, sigaction(SIGUSR2, &own, &old));
    ASSERT_TRUE(kos::write_file_atomic("/config/end/file", "a"));
    struct sigaction now {};
    ASSERT_EQ(0, sigaction(SIGUSR2, nullptr, &now));
    EXPECT_EQ(now.sa_handler, own.sa_handler);
    raise(SIGUSR2);
    EXPECT_EQ(seen, 1);
    sigaction(SIGUSR2, &old, nullptr);
}

TEST(AtomicWrite, AChildForkedDuringAWriteEndsOnItsSignals) {
    // A thread writes without pause; children forked meanwhile (no exec)
    // must not keep the writer's held signals.
    fresh_dir("/config/fork");
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const std::string big(256 * 1024, 'f');
        std::thread([&] {
            for (;;) kos::write_file_atomic("/config/fork/file", big);
        }).detach();
        int lost = 0;
        for (int i = 0; i < 40; i++) {
            const pid_t child = fork();
            if (child == 0) {
                for (;;) pause();
            }
            kill(child, SIGTERM);
            int status = 0;
            int w = 0;
            while (waitpid(child, &status, WNOHANG) == 0 && w++ < 200) usleep(10000);
            if (w > 200) {
                lost++;
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
            }
        }
        _exit(lost == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Leftovers, KilledWritersLeaveNothingOnceTheOwnerWritesAgain) {
    // The INI files on their flash volumes and a count file: killed writers
    // (kill -9, which nothing can hold back) leave temporary files; the
    // next program that writes them clears them with its first write.
    fresh_dir("/config/cnt2");
    static char cnt[] = "/config/cnt2/err_cnt";
    struct File {
        const char *dir, *base;
        std::function<void()> write;
    };
    int n = 0;
    const File files[] = {
        {"/miners", "status.ini",
         [&] { kmx_write_key_to_ini("times_1", "times_1:ip", std::to_string(n++).c_str(), "/miners/status.ini"); }},
        {"/events", "events.ini",
         [&] { kmx_write_events_record_to_ini(3, "lock", "0", std::to_string(n++).c_str()); }},
        {"/config/cnt2", "err_cnt", [&] { kmx_cnt_inc(n++ % 8, cnt); }},
    };
    for (const File &f : files) {
        const std::string path = std::string(f.dir) + "/" + f.base;
        kill_repeatedly(60, SIGKILL, f.write);
        // One that is certain, whatever the kills hit.
        ASSERT_TRUE(kos::write_file_atomic((path + ".tmpAbC123").c_str(), "left"));
        const int left = count_leftovers(f.dir, f.base);
        EXPECT_GT(left, 0) << path;
        log_capture_clear();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {  // the owner's next start: its first write
            f.write();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(count_leftovers(f.dir, f.base), 0) << path;
        std::string text;
        EXPECT_TRUE(kos::read_file(path.c_str(), text) && !text.empty()) << path;
    }
}

TEST(CountFiles, AKilledWriterNeverEmptiesTheCounters) {
    fresh_dir("/config/cnt");
    static char path[] = "/config/cnt/err_cnt";
    int start[8] = {11, 12, 13, 14, 15, 16, 17, 18};
    set_cnt_array(start, path);
    std::string text;
    ASSERT_TRUE(kos::read_file(path, text));
    EXPECT_EQ(text, "11 12 13 14 15 16 17 18");  // blanks between, no newline
    int n = 0;
    kill_repeatedly(200, SIGKILL, [&] {
        int arr[8] = {21, 22, 23, 24, 25, 26, 27, n++};
        set_cnt_array(arr, path);
    });
    int got[8] = {};
    log_capture_clear();
    get_cnt_array(got, path);
    EXPECT_FALSE(log_has_part("chain num != KMX_CONFIG_MAX_CHAIN_NUM")) << "count file damaged";
    EXPECT_NE(got[0], 0);
    EXPECT_EQ(got[6], got[0] == 11 ? 17 : 27);
    // What a kill -9 left is cleared by the next owner; the counters stay.
    kos::remove_write_leftovers(path);
    EXPECT_EQ(count_leftovers("/config/cnt", "err_cnt"), 0);
    ASSERT_TRUE(kos::read_file(path, text));
    EXPECT_FALSE(text.empty());
}

}  // namespace
