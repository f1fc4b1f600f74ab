#pragma once

#include <cstddef>
#include <string>

namespace io {
namespace kubernetes {
namespace client {

// The SHA-256 digest of `text` in lower-case hex, cut to its first `hexDigits` digits (the
// whole 64 by default); empty when the digest cannot be made.
std::string sha256Hex(const std::string& text, size_t hexDigits = 64);

// `bytes` bytes from the system's random source in lower-case hex: a name no other call takes.
std::string randomHex(size_t bytes);

}  // namespace client
}  // namespace kubernetes
}  // namespace io
