/*
 * Turns textual settings into an Impairment, and an Impairment into delivery times for packets.
 * Each Direction carries the time its link falls idle and its generator state from call to call,
 * so a repeated run needs the same packets, times and order.
 */
#include "peers/tunbridge/impairment.h"

#include <algorithm>
#include <sstream>

namespace telvo::tunbridge {

std::vector<uint64_t> Direction::schedule(uint64_t nowUs, std::size_t bytes) {
    std::vector<uint64_t> out;
    uint64_t departUs = nowUs;
    if (impairment_.rateBitsPerSecond > 0) {
        uint64_t start = std::max(nowUs, linkFreeUs_);
        // Bytes still waiting for the link ahead of this packet.
        uint64_t backlog = (start - nowUs) * impairment_.rateBitsPerSecond / 8 / 1000000;
        // The packet being sent does count towards the backlog: at 1000000 bit/s, a 1500-byte
        // packet occupies the link for 12000 us, so another arriving at the same instant finds
        // 1500 bytes waiting.
        if (backlog + bytes > impairment_.queueBytes) {
            ++dropped_;
            return out;
        }
        linkFreeUs_ = start + bytes * 8 * 1000000 / impairment_.rateBitsPerSecond;
        departUs = linkFreeUs_;
    }
    // Loss is drawn after the link time is booked, so a lost packet still delays those behind it.
    if (chance(impairment_.loss)) {
        ++lost_;
        return out;
    }
    // Delay and jitter leave linkFreeUs_ alone, so they do not reduce throughput, but unequal
    // jitter can make packets overtake each other.
    uint64_t at = departUs + impairment_.delayUs;
    if (impairment_.jitterUs > 0) at += std::uniform_int_distribution<uint32_t>(0, impairment_.jitterUs)(random_);
    if (chance(impairment_.reorder)) at += impairment_.reorderUs;
    out.push_back(at);
    if (chance(impairment_.duplicate)) out.push_back(at + 1);
    return out;
}

bool parseImpairment(const std::string& text, Impairment& out) {
    std::stringstream all(text);
    std::string item;
    // Fields not named keep their values, a repeated name takes the last one, and items before a
    // bad one stay applied.
    while (std::getline(all, item, ',')) {
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string::npos) return false;
        std::string name = item.substr(0, eq);
        double value = 0;
        try {
            std::size_t used = 0;
            value = std::stod(item.substr(eq + 1), &used);
            // Trailing text is refused: "5ms" uses 1 of 3 characters.
            if (used != item.size() - eq - 1 || value < 0) return false;
        } catch (...) {
            return false;
        }
        if (name == "rate") {
            out.rateBitsPerSecond = static_cast<uint64_t>(value * 1000);
        } else if (name == "queue") {
            out.queueBytes = static_cast<uint32_t>(value);
        } else if (name == "delay") {
            out.delayUs = static_cast<uint32_t>(value * 1000);
        } else if (name == "jitter") {
            out.jitterUs = static_cast<uint32_t>(value * 1000);
        } else if (name == "reorder-delay") {
            out.reorderUs = static_cast<uint32_t>(value * 1000);
        } else if (name == "loss" || name == "reorder" || name == "duplicate") {
            if (value > 100) return false;
            (name == "loss" ? out.loss : name == "reorder" ? out.reorder : out.duplicate) = value / 100;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace telvo::tunbridge
