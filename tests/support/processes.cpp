// SPDX-License-Identifier: MIT
#include "processes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs helper programs and forked test bodies as processes of their own and cleans up after them.
// A ChildProcess is spawned by its constructor, then stopped and reaped by its destructor.
// inForkedChild forks, runs a setup step and a body there, and carries one tagged text back
// through a pipe; inPrivateNetwork uses it with enterNamespaces as the setup. A TemporaryDirectory
// enters its path in a table shared by the whole process, which a forked child consults before
// _exit to remove what it made itself.
extern char** environ;

namespace ostrel_test {
namespace {

// How long a ChildProcess may take to end after SIGTERM before SIGKILL follows.
constexpr auto stopLimit = std::chrono::seconds(5);

// The temporary directories alive in this process, each with the process that made it. A forked child ends with
// _exit, which runs no destructors: one it made that is still alive then (a fixture first used in the child,
// kept in a function-local static) would be left behind in the temporary directory.
struct LiveDirectories {
    std::mutex lock;
    // Path to the pid that made it. A fork copies the map, so a child also sees its parent's
    // entries, and only the pid tells them apart.
    std::map<std::string, pid_t> made;
};

LiveDirectories& liveDirectories() {
    static LiveDirectories* const live = new LiveDirectories;  // never destroyed: directories outlive main's end
    return *live;
}

// In a forked child about to _exit: removes what it made and still holds, and names it ("" when none).
std::string removeDirectoriesMadeHere() {
    LiveDirectories& live = liveDirectories();
    std::unique_lock<std::mutex> held(live.lock, std::try_to_lock);
    if (!held.owns_lock()) {
        return "";  // another thread of the parent held it at the fork; nothing of the child's is known
    }
    std::string left;
    // Entries with another pid came along with the fork and belong to the parent, which still uses
    // those directories, so they are passed over.
    for (const auto& [path, maker] : live.made) {
        if (maker == ::getpid()) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
            left += (left.empty() ? "" : ", ") + path;
        }
    }
    return left;
}
constexpr auto pollInterval = std::chrono::milliseconds(20);

// Polls with WNOHANG because waitpid has no timeout of its own. True also means the child has been
// reaped, so the caller must neither wait for nor signal this pid again.
bool waitForExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return true;
        }
        std::this_thread::sleep_for(pollInterval);
    }
    return false;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::string& logPath,
                           const std::vector<int>& passed) {
    // argv points into the strings of arguments, which outlive the spawn call; posix_spawnp wants
    // a mutable, null-terminated array.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // Copies above every target number first, so that placing one never overwrites another not yet placed;
    // close-on-exec, so only the placed ones (dup2 clears the flag) reach the child.
    std::vector<int> copies;
    for (const int descriptor : passed) {
        copies.push_back(::fcntl(descriptor, F_DUPFD_CLOEXEC, 3 + static_cast<int>(passed.size())));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Runs after the log has been opened on standard output, so that both streams share one open
    // file and one offset and do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // With two descriptors passed, the copies lie at 5 or above and land on 3 and 4.
    for (std::size_t i = 0; i < copies.size(); ++i) {
        posix_spawn_file_actions_adddup2(&actions, copies[i], 3 + static_cast<int>(i));
    }
    // A descriptor that could not be copied shows up as -1; nothing is spawned then, and EBADF
    // leads to the same exception as a failed spawn.
    const bool copied = std::find(copies.begin(), copies.end(), -1) == copies.end();
    const int failed = copied ? posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) : EBADF;
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own duplicates by now. Only the copies are closed here; the descriptors
    // passed in stay open and remain the caller's.
    for (const int copy : copies) {
        if (copy >= 0) {
            ::close(copy);
        }
    }
    if (failed != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + arguments[0]);
    }
}

ChildProcess::~ChildProcess() {
    // kill with -1 would signal every process this user may signal, and a reaped pid may already
    // belong to another process.
    if (pid_ <= 0 || reaped_) {
        return;
    }
    ::kill(pid_, SIGTERM);
    // After SIGKILL the wait can block without a limit, since that signal cannot be caught or
    // ignored.
    if (!waitForExit(pid_, stopLimit)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool ChildProcess::running() const {
    if (pid_ <= 0 || reaped_) {
        return false;
    }
    // waitpid gives 0 while the child runs, its pid once it has exited, and -1 on an error.
    const pid_t ended = ::waitpid(pid_, nullptr, WNOHANG);
    reaped_ = ended != 0;  // exited, or not ours to wait for: either way never signalled again
    return ended == 0;
}

std::string findProgram(const std::string& name) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // Servers are often installed in the sbin directories, which an ordinary user's PATH may leave
    // out. They come last, so PATH itself takes precedence.
    path += ":/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= path.size()) {
        // For the last entry find gives npos, which min turns into the end of the string; start
        // then becomes size + 1 and the loop ends. An empty entry has end equal to start and is
        // skipped.
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string candidate = path.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

bool waitUntilListening(int port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    while (std::chrono::steady_clock::now() < deadline) {
        // A new socket for each try, since the state of one whose connect failed is unspecified.
        // The server sees the successful probe as a connection that closes without sending
        // anything.
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        if (up) {
            return true;
        }
        std::this_thread::sleep_for(pollInterval);
    }
    return false;
}

std::optional<std::string> inForkedChild(const std::function<std::string()>& setUp,
                                         const std::function<std::string()>& body, std::chrono::milliseconds limit,
                                         std::string* whyNot) {
    // The child's report: one byte saying how it went, then the text.
    constexpr char ran = 'r';
    constexpr char notAllowed = 'n';
    constexpr char threw = 'x';
    int channel[2];
    // Close-on-exec keeps the pipe out of programs the child starts; one that inherited the write
    // end would hold back the end of file the parent waits for.
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        throw std::runtime_error("fork");
    }
    if (child == 0) {
        ::close(channel[0]);
        std::string report;
        try {
            const std::string reason = setUp();
            // The leading byte keeps an empty result apart from no report: a body returning ""
            // sends "r", one returning "ok" sends "rok", and the parent strips the first byte.
            report = reason.empty() ? ran + body() : notAllowed + reason;
        } catch (const std::exception& failure) {
            report = threw + std::string(failure.what());
        } catch (...) {
            report = threw + std::string("an exception that is not a std::exception");
        }
        // Runs after body, and replaces even a successful report, so that a leftover directory
        // fails the case.
        if (const std::string left = removeDirectoriesMadeHere(); !left.empty()) {
            report = threw + std::string("a temporary directory made in the child outlived it (") + left +
                     "): make the fixture that holds it before forking";
        }
        (void)!::write(channel[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string report;
    // One deadline for the whole report, so a child that keeps sending small pieces does not
    // extend its time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool finished = false;
    while (!finished) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd watched{channel[0], POLLIN, 0};
        // The remaining time was cut to whole milliseconds, so one is added to keep poll from
        // waking just short of the deadline.
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count()) + 1) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
        // 0 is the end of file, which comes when the child has exited and its write end is closed;
        // a read error ends the loop too, with whatever has arrived.
        if (got <= 0) {
            finished = true;
        } else {
            report.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(channel[0]);
    if (!finished) {
        ::kill(child, SIGKILL);
    }
    ::waitpid(child, nullptr, 0);
    if (!finished) {
        // What was read before the limit is dropped: a partial report could pass for a whole one.
        return childFailed + ("it did not finish within " + std::to_string(limit.count()) + " ms");
    }
    if (report.empty() || report[0] == threw) {
        return childFailed + (report.empty() ? std::string("it reported nothing") : report.substr(1));
    }
    if (report[0] == notAllowed) {
        if (whyNot != nullptr) {
            *whyNot = report.substr(1);
        }
        return std::nullopt;
    }
    return report.substr(1);
}

std::string enterNamespaces(int flags) {
    // Root tries without a user namespace first. When that is refused, as it can be in a
    // container, root takes the same way as everyone else.
    if (::geteuid() != 0 || ::unshare(flags) != 0) {
        // Read before unshare: inside the new user namespace the ids show as the overflow ids
        // until the maps are written.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | flags) != 0) {
            return std::string("unshare: ") + std::strerror(errno);
        }
        // The same user inside, so that files made outside can still be read.
        const auto writeAll = [](const char* path, const std::string& text) {
            const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
            // The kernel takes an id map in a single write, so a short write counts as a failure
            // and is not continued.
            const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) {
                ::close(fd);
            }
            return ok;
        };
        // Without privileges outside, the kernel refuses gid_map until setgroups is set to deny,
        // so this order matters. Each map line reads inside id, outside id, length: for uid 1000
        // it is "1000 1000 1".
        if (!writeAll("/proc/self/setgroups", "deny") ||
            !writeAll("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !writeAll("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            return std::string("mapping the user: ") + std::strerror(errno);
        }
    }
    // The new namespace starts with copies of the mounts that keep their propagation type, and a
    // shared one would still pass changes on; hence private, and recursively.
    if ((flags & CLONE_NEWNS) != 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making mounts private: ") + std::strerror(errno);
    }
    return "";
}

std::optional<std::string> inPrivateNetwork(const std::function<std::string()>& body) {
    // The default limit of 60 seconds applies, and without whyNot the reason for a nullopt is not
    // kept.
    return inForkedChild([] { return enterNamespaces(CLONE_NEWNET); }, body);
}

std::string bringLoopbackUp() {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first and IFF_UP is added to them, because SIOCSIFFLAGS sets the whole
    // word. The chain stops at the first call that fails, so errno is still that call's.
    const bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
                     ::ioctl(control, SIOCSIFFLAGS, &request) == 0);
    // Built before the close below, which could change errno.
    const std::string error = up ? "" : std::string("bringing lo up: ") + std::strerror(errno);
    if (control >= 0) {
        ::close(control);
    }
    return error;
}

long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    if (!(statm >> pages >> resident)) {
        return 0;
    }
    // statm counts in pages, total size first and resident second: 2560 resident pages of 4096
    // bytes give 10485760.
    return resident * ::sysconf(_SC_PAGESIZE);
}

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
    // mkdtemp replaces the six X in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    path_ = pattern;
    LiveDirectories& live = liveDirectories();
    const std::lock_guard<std::mutex> held(live.lock);
    live.made[path_] = ::getpid();
}

TemporaryDirectory::~TemporaryDirectory() {
    // The overload with an error code does not throw for a file system error, which would end the
    // program if it left a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    LiveDirectories& live = liveDirectories();
    const std::lock_guard<std::mutex> held(live.lock);
    live.made.erase(path_);
}

}  // namespace ostrel_test
