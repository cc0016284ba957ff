// What outlives one speech command: whether Stop Speaking was pressed since a
// job began. A long text is spoken piece by piece, and a stopped job must not
// go on with its next piece.
#pragma once

#include <atomic>
#include <cstdint>

namespace lumaro {

class SpeechState {
public:
    using Ticket = std::uint64_t;

    // Taken by a job when it starts.
    Ticket begin() const { return stops_.load(); }
    bool stopped_since(Ticket ticket) const { return stops_.load() != ticket; }
    // Called before the programs are silenced, so a piece that ends because of
    // it is already seen as stopped.
    void stop() { stops_.fetch_add(1); }

private:
    std::atomic<std::uint64_t> stops_{0};
};

}  // namespace lumaro
