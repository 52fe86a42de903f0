// bench_firmware [rounds]: TFTP get and put of 4 MiB on loopback against Debian's tftpd-hpa, by
// the firmware update's TFTP client and, in the same run, by the tftp client of tftp-hpa moving
// the same file. Prints MB/s of each, the ratio (ours / reference; the aim is at least 0.8), and
// CPU time and voluntary context switches per transfer (ours: this process; reference: the tftp
// child processes). The server listens on 127.0.0.1 at a free port; nothing leaves loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "app/client/impl/magic/firmware/tftp_client.h"
#include "bench_usage.h"

// The program creates a random file, serves its directory through a child TFTP server, and times
// gets and then puts by both clients in alternating rounds. Every transfer is compared with the
// in-memory file after its clock has stopped. Times are reduced to medians and usage to means, and
// the server is stopped and the files removed before anything is reported. A failed transfer by
// our client ends the rounds and gives exit code 1; missing tools or a server that does not come
// up give 2.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFileSize = 4u << 20;

// The port is left at zero in the bind, so the kernel picks a free one and getsockname reads it
// back. The socket is closed before returning because the server has to bind the same port itself.
uint16_t freePort() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// UDP has no connection to probe, so the test is to try binding the port: failure to bind counts
// as taken, which is how main sees that the server is up.
bool portTaken(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(s);
    return taken;
}

// Returns the child's pid, or -1 if it could not be started. The pointers in argv refer to the
// strings in args, which live until the call returns. The first argument must be a full path, as
// posix_spawn does not search PATH.
pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is discarded; the child's error messages still reach the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// RUSAGE_CHILDREN counts only children that have ended and been waited for. So per() has to come
// after waitpid, and the server, still running during the rounds, adds nothing to the figures.
struct ChildUsage {
    rusage start{};
    ChildUsage() { ::getrusage(RUSAGE_CHILDREN, &start); }
    telvo_bench::Usage::Per per(double n) const {
        rusage now{};
        ::getrusage(RUSAGE_CHILDREN, &now);
        auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
        telvo_bench::Usage::Per p;
        p.cpuMicros = (us(now.ru_utime) + us(now.ru_stime) - us(start.ru_utime) - us(start.ru_stime)) / n;
        p.switches = (now.ru_nvcsw - start.ru_nvcsw) / n;
        return p;
    }
};

// A file that cannot be opened gives an empty vector, which never equals the 4 MiB original, so a
// missing file shows up as a failed comparison.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0 and is raised to 1, so the medians always have at least
    // one sample.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (::access("/usr/sbin/in.tftpd", X_OK) != 0 || ::access("/usr/bin/tftp", X_OK) != 0) {
        std::fprintf(stderr, "bench_firmware needs tftpd-hpa and tftp-hpa (scripts/install-deps)\n");
        return 2;
    }
    char dirTemplate[] = "/tmp/telvo-bench-tftp-XXXXXX";
    const std::string dir = ::mkdtemp(dirTemplate);
    ::chmod(dir.c_str(), 0777);
    std::vector<uint8_t> file(kFileSize);
    // The fixed seed gives the same file contents on every run.
    std::mt19937 random(42);
    for (auto& b : file) b = static_cast<uint8_t>(random());
    std::ofstream(dir + "/src.bin", std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    ::chmod((dir + "/src.bin").c_str(), 0644);
    // This copy lies beside the served directory, not in it, and is what the reference client
    // uploads.
    const std::string local = dir + "-local.bin";
    std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());

    const uint16_t port = freePort();
    const std::string portText = std::to_string(port);
    // -L keeps the server in the foreground, so this pid is the server itself and can be killed at
    // the end. -c lets the puts create files that do not exist yet.
    const pid_t server = spawn({"/usr/sbin/in.tftpd", "-L", "-s", dir, "-c", "-a", "127.0.0.1:" + portText});
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!portTaken(port) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (server < 0 || !portTaken(port)) {
        std::fprintf(stderr, "in.tftpd did not start (it needs an address besides loopback for AI_ADDRCONFIG)\n");
        return 2;
    }

    boost::asio::io_context io;
    TftpClient client(io, boost::asio::ip::make_address_v4("127.0.0.1"), port);
    std::vector<uint8_t> buffer(kFileSize + 1);
    double ours[2] = {0, 0}, reference[2] = {0, 0};  // seconds: get, put
    telvo_bench::Usage::Per ourUsage[2], refUsage[2];
    bool ok = true;

    for (int op = 0; op < 2 && ok; ++op) {
        const bool get = op == 0;
        // Alternate the two clients round by round so that load changes hit both alike.
        std::vector<double> mine, theirs;
        telvo_bench::Usage::Per usageSum, refSum;
        for (int r = 0; r < rounds && ok; ++r) {
            {
                telvo_bench::Usage usage;
                const auto t0 = Clock::now();
                uint32_t received = 0;
                const std::string name = "ours-" + std::to_string(r) + ".bin";
                ok = get ? client.get("src.bin", buffer.data(), static_cast<uint32_t>(buffer.size()), received)
                         : client.put(file.data(), kFileSize, name.c_str());
                mine.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
                // Taken before the comparison, so reading back and comparing the file is not
                // charged to the transfer.
                const auto u = usage.per(1);
                // Checked after the clock stopped, as for the reference.
                ok = ok && (get ? received == kFileSize && std::equal(file.begin(), file.end(), buffer.begin())
                                : readFile(dir + "/" + name) == file);
                usageSum.cpuMicros += u.cpuMicros;
                usageSum.switches += u.switches;
                if (!ok) std::fprintf(stderr, "our %s failed: %s\n", get ? "get" : "put", client.lastError().c_str());
            }
            {
                ChildUsage usage;
                const std::string out = dir + "-ref.bin";
                const auto t0 = Clock::now();
                // Binary mode matters: a netascii transfer may rewrite line-end bytes, and random
                // data would then fail the comparison.
                const pid_t pid = get ? spawn({"/usr/bin/tftp", "127.0.0.1", portText, "-m", "binary", "-c", "get",
                                               "src.bin", out})
                                      : spawn({"/usr/bin/tftp", "127.0.0.1", portText, "-m", "binary", "-c", "put",
                                               local, "ref-" + std::to_string(r) + ".bin"});
                int status = 0;
                ::waitpid(pid, &status, 0);
                // This spans the child's whole life, including process start and its local file
                // access, while our client works from memory.
                theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
                const auto u = usage.per(1);
                refSum.cpuMicros += u.cpuMicros;
                refSum.switches += u.switches;
                // A mismatch here is only reported; unlike a failure of our client, it does not
                // end the rounds.
                const bool same = get ? readFile(out) == file
                                      : readFile(dir + "/ref-" + std::to_string(r) + ".bin") == file;
                if (!same) std::fprintf(stderr, "reference %s did not move the file whole\n", get ? "get" : "put");
                ::unlink(out.c_str());
            }
        }
        std::sort(mine.begin(), mine.end());
        std::sort(theirs.begin(), theirs.end());
        // With 5 rounds this is index 2, the middle time; with 4 it is also index 2, the slower of
        // the two middle ones.
        ours[op] = mine[mine.size() / 2];
        reference[op] = theirs[theirs.size() / 2];
        ourUsage[op] = {usageSum.cpuMicros / rounds, usageSum.switches / rounds};
        refUsage[op] = {refSum.cpuMicros / rounds, refSum.switches / rounds};
    }

    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::system(("rm -rf " + dir + " " + dir + "-local.bin").c_str());
    if (!ok) return 1;

    std::printf("TFTP 4 MiB on loopback against tftpd-hpa, median of %d rounds each\n", rounds);
    for (int op = 0; op < 2; ++op) {
        // MB means a million bytes: 4194304 bytes in 0.05 s gives 83.9 MB/s.
        const double mbOurs = kFileSize / ours[op] / 1e6, mbRef = kFileSize / reference[op] / 1e6;
        std::printf("%s: ours %.1f MB/s, tftp-hpa %.1f MB/s, ratio %.2f\n", op == 0 ? "get" : "put", mbOurs, mbRef,
                    mbOurs / mbRef);
        std::printf("     ours: %s; tftp-hpa: %s\n", telvo_bench::Usage::text(ourUsage[op], "transfer").c_str(),
                    telvo_bench::Usage::text(refUsage[op], "transfer").c_str());
    }
    return 0;
}
