/*
 * Keeps a most-recent-last list of hosts in a text file, one per line. A topic message passes
 * isValidHost() and goes to visitHost(), which reads the file, moves or adds the host at the end,
 * trims the list and writes it back. No copy is held in memory between calls, so each query reads
 * the file again. The mutex covers the read in allHosts() and the whole read-change-write in
 * visitHost().
 */
#include "app/client/impl/magic/magic_history.h"

#include <boost/asio/ip/address.hpp>
#include <boost/filesystem.hpp>
#include <sstream>
#include <set>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/util.h"

namespace telvo {

TELVO_LOG_MODULE(APP);

namespace {
const char kTopic[] = "topicConnectedToRemote";
}

// Subscribing needs a shared_ptr to the listener, which a constructor cannot yet supply, hence
// this factory function.
std::shared_ptr<MagicHistoryImpl> MagicHistoryImpl::create() {
    auto impl = std::make_shared<MagicHistoryImpl>();
    TelvoTopicService::accessInstance()->subscribe(kTopic, impl);
    return impl;
}

// A connection's device name reaches the file unchecked otherwise: a line feed in it would add lines.
void MagicHistoryImpl::receiveNotification(const std::string& topic, const std::string& message) {
    if (topic != kTopic) return;
    if (!isValidHost(message)) {
        TLOG_WARN << "Connected host not added to the history: not a host name or IP address";
        return;
    }
    visitHost(message);
}

bool MagicHistoryImpl::isValidHost(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    bool name = true;
    for (const char c : host) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
            name = false;
            break;
        }
    }
    if (name) return host.find_first_not_of('.') != std::string::npos;
    std::string literal = host;
    // "[fe80::1]" is checked as "fe80::1".
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
    // Refuses a scope suffix before parsing: "fe80::1%eth0" fails on '%', though make_address()
    // can accept such text.
    if (literal.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
    boost::system::error_code ec;
    // The error_code overload reports malformed text such as "1:2" without throwing.
    boost::asio::ip::make_address(literal, ec);
    return !ec;
}

// Creates the data directory if needed. `path` is written only when the result is true.
bool MagicHistoryImpl::historyFileName(std::string& path) {
    CommonEnvironment* env = Environment::accessInstance(false);
    std::string dir;
    if (env == nullptr || !env->getTelvoUserDataDir(dir, Configuration::instance->dataDir(false))) return false;
    const std::string data = dir + "/data";
    if (!env->ensureDirExists(data)) return false;
    path = data + "/history.txt";
    return true;
}

// Call with mutex_ held. If no file name can be had, `hosts` keeps its old content; a missing or
// unreadable file leaves it empty.
void MagicHistoryImpl::allHostsExcept(std::vector<std::string>& hosts, const std::string& except) {
    std::string path;
    if (!historyFileName(path)) return;
    hosts.clear();
    boost::system::error_code ec;
    if (!boost::filesystem::exists(path, ec)) return;
    std::string content;
    std::string reason;
    if (!readFileReporting(path, content, &reason)) {
        TLOG_WARN << "Host history " << path << " not read: " << reason;
        return;
    }
    std::istringstream in(content);
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        std::string host = strip(line, "\t\r\n ");
        // The first of several equal lines keeps its place: lines a, b, a with b as exception give
        // just a.
        if (host == except || !seen.insert(host).second) continue;
        hosts.push_back(host);
    }
}

// The empty text as exception also drops an empty line, which is not a host.
void MagicHistoryImpl::allHosts(std::vector<std::string>& hosts) {
    std::lock_guard<std::mutex> lock(mutex_);
    allHostsExcept(hosts, std::string());
}

// Appends newest first without clearing `hosts`: for a file with a, b, c and a count of 2 it adds
// c, then b. It must not lock mutex_ itself, because allHosts() does.
void MagicHistoryImpl::lastHosts(std::vector<std::string>& hosts, unsigned count) {
    std::vector<std::string> all;
    allHosts(all);
    for (size_t i = 1; i <= count && i <= all.size(); ++i) hosts.push_back(all[all.size() - i]);
}

void MagicHistoryImpl::visitHost(const std::string& host) {
    // Held from read to write, so two visits at once cannot overwrite each other's host.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> list;
    // Leaving the host out and appending it moves a known one to the end: a, b, c after a visit to
    // a becomes b, c, a.
    allHostsExcept(list, host);
    list.push_back(host);
    // Drops the oldest from the front, so 101 entries lose one. The size test keeps `end() -
    // maxHosts` within the list.
    if (list.size() > maxHosts) list.erase(list.begin(), list.end() - maxHosts);
    writeHosts(list);
}

// Takes no lock: visitHost() calls it with mutex_ held, and std::mutex cannot be locked twice by
// one thread.
void MagicHistoryImpl::writeHosts(const std::vector<std::string>& hosts) {
    std::string path;
    if (!historyFileName(path)) return;
    // Anything but a regular file at the path (a FIFO, a device) is left alone.
    boost::system::error_code ec;
    const boost::filesystem::file_status status = boost::filesystem::status(path, ec);
    // A file that does not exist yet passes this test and is created below.
    if (boost::filesystem::exists(status) && !boost::filesystem::is_regular_file(status)) {
        TLOG_WARN << "Host history " << path << " not written: not a regular file";
        return;
    }
    // Written next to the file and renamed over it: a failed write keeps the old list.
    std::string content;
    for (const std::string& h : hosts) content += h + '\n';
    writeFileAtomically(path, content, 0644);
}

MagicHistory::MagicHistory() : impl_(MagicHistoryImpl::create()) {}

MagicHistory::~MagicHistory() { TelvoTopicService::accessInstance()->unsubscribe(kTopic, impl_); }

}  // namespace telvo
