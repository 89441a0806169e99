// SPDX-License-Identifier: MIT
#include "far_network.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "processes.h"

namespace ostrel_test {
namespace {

// One rtnetlink request, attributes nested as the kernel reads them.
class NetlinkRequest {
public:
    // nlmsg_len doubles as the write position: it starts at the bare header, and raw() and
    // attribute() move it on as they append. NLM_F_ACK asks the kernel to answer a success too,
    // without which send() would wait in recv() for nothing.
    NetlinkRequest(unsigned short type, unsigned short flags) {
        header()->nlmsg_len = NLMSG_LENGTH(0);
        header()->nlmsg_type = type;
        header()->nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | flags);
        header()->nlmsg_seq = 1;
    }
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer_); }
    // Appends bytes at the next aligned offset (a nested ifinfomsg, say).
    void raw(const void* data, std::size_t size) {
        char* at = end();
        if (at + NLMSG_ALIGN(size) > buffer_ + sizeof buffer_) {
            throw std::runtime_error("netlink request too long");
        }
        std::memcpy(at, data, size);
        header()->nlmsg_len = static_cast<unsigned>(static_cast<std::size_t>(at - buffer_) + NLMSG_ALIGN(size));
    }
    rtattr* attribute(unsigned short type, const void* data, std::size_t size) {
        char* at = end();
        const std::size_t length = RTA_LENGTH(size);
        if (at + RTA_ALIGN(length) > buffer_ + sizeof buffer_) {
            throw std::runtime_error("netlink request too long");
        }
        auto* added = reinterpret_cast<rtattr*>(at);
        added->rta_type = type;
        // rta_len is the length without padding, while nlmsg_len below grows by the padded one.
        // For "veth" with its NUL, 5 bytes, rta_len is 4 + 5 = 9 and the message grows by 12.
        added->rta_len = static_cast<unsigned short>(length);
        if (size > 0) {
            std::memcpy(RTA_DATA(added), data, size);
        }
        header()->nlmsg_len = static_cast<unsigned>(static_cast<std::size_t>(at - buffer_) + RTA_ALIGN(length));
        return added;
    }
    rtattr* attribute(unsigned short type, const std::string& text) {
        return attribute(type, text.c_str(), text.size() + 1);
    }
    rtattr* begin(unsigned short type) { return attribute(type, nullptr, 0); }
    // begin() leaves an attribute with a header and no content, and this stretches it over
    // whatever was appended since. The pointer from begin() stays good because buffer_ is part of
    // the object and does not move as the request grows.
    void finish(rtattr* nest) { nest->rta_len = static_cast<unsigned short>(end() - reinterpret_cast<char*>(nest)); }

    // Sends it and reads the kernel's answer; "" when it was done.
    std::string send() {
        const int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (socket < 0) {
            return std::string("netlink socket: ") + std::strerror(errno);
        }
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        std::string error;
        if (::sendto(socket, buffer_, header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
            0) {
            error = std::string("netlink send: ") + std::strerror(errno);
        } else {
            alignas(nlmsghdr) char answer[4096];
            const ssize_t got = ::recv(socket, answer, sizeof answer, 0);
            const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
            // An acknowledgement comes as NLMSG_ERROR with code 0, so this type is expected on
            // success as well. A refusal has a negative errno there, such as -EPERM, hence the
            // sign change for strerror().
            if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) || reply->nlmsg_type != NLMSG_ERROR) {
                error = "netlink: no acknowledgement";
            } else if (const int code = static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error; code != 0) {
                error = std::string("netlink: ") + std::strerror(-code);
            }
        }
        ::close(socket);
        return error;
    }

private:
    char* end() { return buffer_ + NLMSG_ALIGN(header()->nlmsg_len); }

    alignas(nlmsghdr) char buffer_[1024] = {};
};

// A veth pair: nearName here, farName in the network namespace of task farTask.
std::string makeVethPair(const std::string& nearName, const std::string& farName, pid_t farTask) {
    NetlinkRequest request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    const ifinfomsg link{};
    request.raw(&link, sizeof link);
    request.attribute(IFLA_IFNAME, nearName);
    rtattr* info = request.begin(IFLA_LINKINFO);
    request.attribute(IFLA_INFO_KIND, "veth");
    rtattr* data = request.begin(IFLA_INFO_DATA);
    // The peer is described by a message within the message: its own ifinfomsg first, then its
    // name and namespace. These must lie between begin() and finish() of this nest, or they would
    // not describe the far end.
    rtattr* peer = request.begin(VETH_INFO_PEER);
    request.raw(&link, sizeof link);
    request.attribute(IFLA_IFNAME, farName);
    const auto task = static_cast<uint32_t>(farTask);
    request.attribute(IFLA_NET_NS_PID, &task, sizeof task);
    request.finish(peer);
    request.finish(data);
    request.finish(info);
    return request.send();
}

// address/24 on the interface, which is brought up.
std::string configure(const std::string& name, const char* address) {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) {
        return std::string("socket: ") + std::strerror(errno);
    }
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    auto* inet = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    inet->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &inet->sin_addr);
    // ifr_addr and ifr_netmask share one union in ifreq, so the address has to be handed to the
    // kernel before the mask is written over it.
    bool done = ::ioctl(control, SIOCSIFADDR, &request) == 0;
    inet = reinterpret_cast<sockaddr_in*>(&request.ifr_netmask);
    inet->sin_family = AF_INET;
    inet->sin_addr.s_addr = htonl(0xffffff00U);
    done = done && ::ioctl(control, SIOCSIFNETMASK, &request) == 0;
    // The text is made before close(), which may change errno.
    const std::string error = done ? "" : "addressing " + name + ": " + std::strerror(errno);
    ::close(control);
    return error.empty() ? setInterfaceUp(name, true) : error;
}

void throwIf(const std::string& error) {
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
}

}  // namespace

std::string setInterfaceUp(const std::string& name, bool up) {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    bool done = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
    if (done) {
        request.ifr_flags = static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
        done = ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    }
    const std::string error = done ? "" : "setting " + name + (up ? " up: " : " down: ") + std::strerror(errno);
    if (control >= 0) {
        ::close(control);
    }
    return error;
}

// The thread must have entered its namespace before the pair is made, because task_ tells the
// kernel where the far end goes; the far end must exist before run() can address it. A constructor
// that throws gets no destructor call, so the catch block ends and joins the thread itself:
// destroying a joinable std::thread ends the program.
FarNetwork::FarNetwork() {
    thread_ = std::thread([this] { serve(); });
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    try {
        throwIf(enterError_);
        throwIf(makeVethPair(nearInterface, farInterface, task_));
        throwIf(configure(nearInterface, nearAddress));
        run([] {
            throwIf(bringLoopbackUp());
            throwIf(configure(farInterface, farAddress));
        });
    } catch (...) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
        throw;
    }
}

FarNetwork::~FarNetwork() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// work_ is a single slot, so one caller at a time may use this, and work must not call run()
// itself, as it would wait for its own thread. serve() empties the slot when the work is over,
// which is what the wait looks for.
void FarNetwork::run(const std::function<void()>& work) {
    std::unique_lock<std::mutex> lock(mutex_);
    work_ = work;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !work_; });
    if (!failure_.empty()) {
        // Taken out and cleared so that the next run() does not report it again. Of the exception
        // that work threw, what() is all that survives.
        const std::string failure = std::move(failure_);
        failure_.clear();
        throw std::runtime_error(failure);
    }
}

void FarNetwork::serve() {
    // A network namespace is a thread's own: this one alone moves.
    const std::string error = ::unshare(CLONE_NEWNET) == 0 ? "" : std::string("unshare: ") + std::strerror(errno);
    std::unique_lock<std::mutex> lock(mutex_);
    enterError_ = error;
    // The thread's own id, not the process's, since the namespace belongs to this thread. It and
    // enterError_ are set before entered_ under one lock, so the constructor can read both after
    // its wait.
    task_ = static_cast<pid_t>(::syscall(SYS_gettid));
    entered_ = true;
    changed_.notify_all();
    for (;;) {
        changed_.wait(lock, [&] { return quit_ || work_; });
        // Work that was handed over before quit_ was set still runs; the thread ends when it wakes
        // with the slot empty.
        if (!work_) {
            return;
        }
        lock.unlock();
        std::string failed;
        try {
            work_();
        } catch (const std::exception& thrown) {
            failed = thrown.what();
        }
        lock.lock();
        failure_ = failed;
        work_ = nullptr;
        changed_.notify_all();
    }
}

}  // namespace ostrel_test
