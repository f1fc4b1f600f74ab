/*
 * Renders bytes as lower-case hex: the SHA-256 digest from OpenSSL's EVP_Digest, cut to a number
 * of digits, and bytes drawn from std::random_device.
 */
#include "client/Hex.h"

#include <cstdio>
#include <random>

#include <openssl/evp.h>

namespace io {
namespace kubernetes {
namespace client {

std::string sha256Hex(const std::string& text, size_t hexDigits) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
    std::string hex;
    char pair[3];
    // Only whole pairs are added: hexDigits 32 gives 16 bytes, an odd 5 gives 4 digits, and 0
    // gives an empty string.
    for (unsigned int i = 0; i < length && hex.size() + 2 <= hexDigits; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::string randomHex(size_t bytes) {
    std::random_device random;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    std::string hex;
    char pair[3];
    for (size_t i = 0; i < bytes; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", byte(random));
        hex += pair;
    }
    return hex;
}

}  // namespace client
}  // namespace kubernetes
}  // namespace io
