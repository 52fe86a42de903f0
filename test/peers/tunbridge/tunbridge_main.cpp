// Joins two TUN devices: every packet read from one is written to the other after the
// impairment of its direction. Root only. Made in a network namespace of its own, the two
// devices are then moved into the namespaces to be joined (the descriptors stay valid).
//
//   telvo_tunbridge <tunA> <tunB> <seed> <impairment A to B> [<impairment B to A>]
//
// Prints "ready" once both devices exist, and runs until SIGTERM or SIGINT.
#include "peers/tunbridge/impairment.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <queue>
#include <vector>

using namespace telvo::tunbridge;

namespace {

volatile sig_atomic_t stopping = 0;

int openTun(const char* name) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint64_t nowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

struct Pending {
    uint64_t at;
    uint64_t order;
    int fd;
    std::vector<uint8_t> bytes;
    bool operator>(const Pending& o) const { return at != o.at ? at > o.at : order > o.order; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s tunA tunB seed impairmentAB [impairmentBA]\n", argv[0]);
        return 2;
    }
    Impairment ab, ba;
    if (!parseImpairment(argv[4], ab) || !parseImpairment(argc > 5 ? argv[5] : argv[4], ba)) {
        std::fprintf(stderr, "bad impairment\n");
        return 2;
    }
    const uint64_t seed = std::strtoull(argv[3], nullptr, 10);
    int fds[2] = {openTun(argv[1]), openTun(argv[2])};
    if (fds[0] < 0 || fds[1] < 0) {
        std::perror("tun");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = [](int) { stopping = 1; };
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);

    Direction directions[2] = {Direction(ab, seed), Direction(ba, seed * 7919 + 1)};
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending;
    uint64_t order = 0;
    std::vector<uint8_t> buffer(65536);
    while (!stopping) {
        uint64_t now = nowUs();
        while (!pending.empty() && pending.top().at <= now) {
            const Pending& p = pending.top();
            // A full device queue drops the packet, as a link would.
            (void)!::write(p.fd, p.bytes.data(), p.bytes.size());
            pending.pop();
        }
        int timeoutMs = -1;
        if (!pending.empty()) timeoutMs = static_cast<int>((pending.top().at - now + 999) / 1000);
        pollfd polls[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (::poll(polls, 2, timeoutMs) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(polls[i].revents & POLLIN)) continue;
            for (;;) {
                ssize_t n = ::read(fds[i], buffer.data(), buffer.size());
                if (n <= 0) break;
                uint64_t t = nowUs();
                for (uint64_t at : directions[i].schedule(t, static_cast<std::size_t>(n))) {
                    pending.push(Pending{at, order++, fds[1 - i],
                                         std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
                }
            }
        }
    }
    std::fprintf(stderr, "tunbridge: dropped %llu/%llu at the queue, lost %llu/%llu\n",
                 (unsigned long long)directions[0].dropped(), (unsigned long long)directions[1].dropped(),
                 (unsigned long long)directions[0].lost(), (unsigned long long)directions[1].lost());
    return 0;
}
