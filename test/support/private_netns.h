#pragma once
// Runs a test body on a thread of its own in a new, unnamed network namespace: nothing to name,
// so parallel runs never collide, and the namespace goes away with its last socket and process.
// Threads and processes started from the body inherit it. Loopback is up, and one veth end holds
// 192.0.2.1/24 so that programs which look up addresses "configured" on the host (getaddrinfo with
// AI_ADDRCONFIG, as tftpd-hpa does) accept 127.0.0.1.
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "support/shell.h"

namespace testsupport {

// False with the reason when no namespace could be made (not root, no ip tool, no veth driver).
inline bool runInPrivateNetns(const std::function<void()>& body, std::string& why) {
    if (::geteuid() != 0) {
        why = "network namespaces need root";
        return false;
    }
    if (run("command -v ip") != 0) {
        why = "the ip tool is not installed";
        return false;
    }
    bool ready = false;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            why = "unshare(CLONE_NEWNET) failed";
            return;
        }
        if (run("ip link set lo up") != 0) {
            why = "loopback cannot be brought up";
            return;
        }
        if ((run("ip link add fw0 type dummy") != 0 && run("ip link add fw0 type veth peer name fw1") != 0) ||
            run("ip addr add 192.0.2.1/24 dev fw0") != 0 || run("ip link set fw0 up") != 0) {
            why = "no interface besides loopback can be made";
            return;
        }
        ready = true;
        body();
    });
    t.join();
    return ready;
}

}  // namespace testsupport
