// File trees and data for tests that move them through pods: a tree with every kind of
// entry and name that a copy must keep, a description of a tree that two copies share only
// when they match byte for byte, and stream helpers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <vector>

namespace nqtest {

// Deterministic pseudo-random bytes.
std::string randomBytes(size_t size, uint64_t seed);
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
// Empties a folder (keeps the folder itself).
void clearFolder(const std::string& path);
// Sets the access and modification times of a path (a link itself, not its target).
void setTime(const std::filesystem::path& path, time_t seconds);

// Nested folders, an empty file and folder, a hidden file, names with blanks, quotes,
// backslashes, a line end and a leading dash, modes, symbolic links, and a large file of
// `bigSize` random bytes; every entry but the folders dated 1600000000.
void makeTree(const std::filesystem::path& root, size_t bigSize);

// One line per entry under root (not root itself), sorted: relative path, type, mode,
// size, content digest, link target and, withTimes, modification time in seconds.
std::vector<std::string> describeTree(const std::string& root, bool withTimes = true);

// Reads a stream to its end. ok is false when the stream reported an error (badbit).
struct Drained {
    std::string data;
    bool ok = false;
    std::string error;
};
Drained drain(std::istream& in);

}  // namespace nqtest
