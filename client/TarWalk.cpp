#include "client/TarWalk.h"

#include <algorithm>
#include <cstring>

namespace io {
namespace kubernetes {
namespace client {

namespace {

// A pax header larger than this is not read for a size: no archiver writes one.
constexpr uint64_t kPaxLimit = 1 << 20;

bool allZero(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (data[i] != 0) return false;
    return true;
}

// A numeric field: octal digits (after spaces, ended by a space or NUL), or GNU's base-256
// (the first byte's high bit set) for values beyond the octal field. False for anything else
// and for negative values.
bool number(const char* field, size_t width, uint64_t& value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(field);
    value = 0;
    if (bytes[0] & 0x80) {
        if (bytes[0] & 0x40) return false;
        value = bytes[0] & 0x3f;
        for (size_t i = 1; i < width; ++i) {
            if (value >> 56) return false;
            value = (value << 8) | bytes[i];
        }
        return true;
    }
    size_t i = 0;
    while (i < width && bytes[i] == ' ') ++i;
    for (; i < width && bytes[i] >= '0' && bytes[i] <= '7'; ++i) {
        if (value >> 61) return false;
        value = (value << 3) | (bytes[i] - '0');
    }
    for (; i < width; ++i)
        if (bytes[i] != ' ' && bytes[i] != 0) return false;
    return true;
}

// The header's checksum, taken over its bytes with the field itself as spaces; tar accepts the
// sum of the bytes as unsigned or as signed.
bool checksumHolds(const char* header) {
    uint64_t stored;
    if (!number(header + 148, 8, stored)) return false;
    long unsignedSum = 0, signedSum = 0;
    for (size_t i = 0; i < TarWalk::kBlock; ++i) {
        const bool field = i >= 148 && i < 156;
        unsignedSum += field ? ' ' : static_cast<unsigned char>(header[i]);
        signedSum += field ? ' ' : static_cast<signed char>(header[i]);
    }
    return stored == static_cast<uint64_t>(unsignedSum) || stored == static_cast<uint64_t>(signedSum);
}

uint64_t padded(uint64_t size) { return (size + TarWalk::kBlock - 1) / TarWalk::kBlock * TarWalk::kBlock; }

}  // namespace

void TarWalk::feed(const char* data, size_t size) {
    m_offset += size;
    while (size > 0) {
        switch (m_phase) {
            case Phase::Ended:
            case Phase::Lost:
                return;
            case Phase::Data: {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(m_skip, size));
                if (m_collecting && m_pax.size() < m_collect)
                    m_pax.append(data, std::min<size_t>(n, m_collect - m_pax.size()));
                m_skip -= n;
                data += n;
                size -= n;
                if (m_skip == 0) {
                    m_phase = Phase::Header;
                    if (m_collecting) paxRecords();
                }
                break;
            }
            default: {
                const size_t n = std::min(kBlock - m_filled, size);
                std::memcpy(m_block + m_filled, data, n);
                m_filled += n;
                data += n;
                size -= n;
                if (m_filled == kBlock) {
                    m_filled = 0;
                    block();
                }
            }
        }
    }
}

void TarWalk::block() {
    if (m_phase == Phase::Sparse) {
        // GNU's old sparse format: more maps of the file's pieces, until one says it is the last.
        if (m_block[504] == 0) {
            m_skip = padded(m_size);
            m_phase = m_skip > 0 ? Phase::Data : Phase::Header;
        }
        return;
    }
    if (allZero(m_block, kBlock)) {
        // GNU tar stops reading at the first zero block: a lone one is the end of what it takes.
        m_phase = m_phase == Phase::Zero ? Phase::Ended : Phase::Zero;
        return;
    }
    if (m_phase == Phase::Zero || !checksumHolds(m_block)) {
        m_phase = Phase::Lost;
        return;
    }
    member();
}

void TarWalk::member() {
    const char type = m_block[156];
    uint64_t size;
    if (!number(m_block + 124, 12, size)) {
        m_phase = Phase::Lost;
        return;
    }
    if (m_haveNextSize) size = m_nextSize;
    m_haveNextSize = false;
    // Hard links and directories carry no data whatever their size says; every other member
    // does (long names and pax headers among them).
    if (type == '1' || type == '5') size = 0;
    m_collecting = type == 'x' && size <= kPaxLimit;
    m_collect = size;
    m_pax.clear();
    m_size = size;
    if (type == 'S' && m_block[482] != 0) {
        m_phase = Phase::Sparse;
        return;
    }
    m_skip = padded(size);
    m_phase = m_skip > 0 ? Phase::Data : Phase::Header;
    if (m_skip == 0 && m_collecting) paxRecords();
}

void TarWalk::paxRecords() {
    // Records "<length> <keyword>=<value>\n", the length counting the whole record.
    m_collecting = false;
    size_t at = 0;
    while (at < m_pax.size()) {
        const size_t space = m_pax.find(' ', at);
        if (space == std::string::npos) break;
        uint64_t length = 0;
        for (size_t i = at; i < space; ++i) {
            if (m_pax[i] < '0' || m_pax[i] > '9' || length > kPaxLimit) return;
            length = length * 10 + static_cast<uint64_t>(m_pax[i] - '0');
        }
        if (length <= space - at || at + length > m_pax.size()) return;
        const std::string record = m_pax.substr(space + 1, at + length - space - 2);
        if (record.compare(0, 5, "size=") == 0) {
            uint64_t value = 0;
            bool digits = record.size() > 5;
            for (size_t i = 5; i < record.size() && digits; ++i) {
                digits = record[i] >= '0' && record[i] <= '9' && value <= (UINT64_MAX - 9) / 10;
                if (digits) value = value * 10 + static_cast<uint64_t>(record[i] - '0');
            }
            if (digits) {
                m_haveNextSize = true;
                m_nextSize = value;
            }
        }
        at += length;
    }
    m_pax.clear();
}

}  // namespace client
}  // namespace kubernetes
}  // namespace io
