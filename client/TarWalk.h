// Following a tar archive's members through its headers, as GNU tar reads them, to tell
// whether a stream of bytes holds a finished archive: its members, then the two zero
// blocks that end it where the next member's header would stand. Trailing zeros alone
// tell nothing: a member's own data may end in zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/Export.h"

namespace io {
namespace kubernetes {
namespace client {

class NQ_EXPORT TarWalk {
public:
    static constexpr size_t kBlock = 512;

    // The next bytes of the stream, in order; any split.
    void feed(const char* data, size_t size);

    // Whether the end-of-archive blocks have been walked.
    bool ended() const { return m_phase == Phase::Ended; }
    // The bytes fed so far.
    uint64_t walked() const { return m_offset; }

private:
    enum class Phase { Header, Zero, Sparse, Data, Ended, Lost };

    void block();
    void member();
    void paxRecords();

    Phase m_phase = Phase::Header;
    uint64_t m_offset = 0;
    char m_block[kBlock] = {};
    size_t m_filled = 0;
    // Data of the current member still to pass, with its padding to a whole block.
    uint64_t m_skip = 0;
    // Its size, for the member that follows the extended sparse headers.
    uint64_t m_size = 0;
    // A pax extended header's records, which may give the next member's size.
    bool m_collecting = false;
    uint64_t m_collect = 0;
    std::string m_pax;
    bool m_haveNextSize = false;
    uint64_t m_nextSize = 0;
};

}  // namespace client
}  // namespace kubernetes
}  // namespace io
