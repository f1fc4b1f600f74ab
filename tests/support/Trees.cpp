/*
 * Builds and compares file trees for tests. makeTree writes a fixed set of awkward entries plus a
 * seeded random blob, then gives every entry except real folders one timestamp. describeTree walks
 * a tree with lstat and turns each entry into one line; the lines are sorted, so two trees that
 * match compare equal as vectors. The file helpers throw std::runtime_error on failure, while
 * drain reports a stream error in its result instead of throwing.
 */
#include "tests/support/Trees.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace nqtest {

// mt19937_64 is deterministic, so the same size and seed always give the same bytes. Whole 64-bit
// draws are copied in native byte order, and the last size % 8 bytes come from one more draw, low
// byte first. For example, with size 10 the first draw fills bytes 0 to 7, and a second draw
// supplies bytes 8 and 9 from its two low bytes.
std::string randomBytes(size_t size, uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::string bytes(size, '\0');
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t v = engine();
        std::copy(reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + 8, &bytes[i]);
    }
    for (uint64_t v = engine(); i < size; ++i, v >>= 8) bytes[i] = static_cast<char>(v & 0xFF);
    return bytes;
}

void writeFile(const std::string& path, const std::string& content) {
    // trunc makes a shorter content fully replace an existing file. An open failure leaves the
    // stream failed, so the check below also catches it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void clearFolder(const std::string& path) {
    // Each child is removed with remove_all, and the folder itself stays.
    for (const auto& e : fs::directory_iterator(path)) fs::remove_all(e.path());
}

void setTime(const fs::path& p, time_t seconds) {
    // The first timespec is the access time and the second is the modification time.
    // AT_SYMLINK_NOFOLLOW stamps a link itself rather than its target.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void makeTree(const fs::path& root, size_t bigSize) {
    // This creates both a and a/b/c.
    fs::create_directories(root / "a/b/c");
    writeFile(root / "a/b/c/deep.txt", "deep\n");
    writeFile(root / "a/top.txt", "top\n");
    writeFile(root / "empty", "");
    fs::create_directories(root / "empty folder");
    writeFile(root / ".hidden", "hidden\n");
    writeFile(root / "with space.txt", "space\n");
    writeFile(root / "it's \"quoted\".txt", "quotes\n");
    writeFile(root / "back\\slash", "backslash\n");
    writeFile(root / "new\nline", "line end\n");
    writeFile(root / "-rf", "dash\n");
    writeFile(root / "secret", "mode 600\n");
    fs::permissions(root / "secret", fs::perms::owner_read | fs::perms::owner_write);
    writeFile(root / "script.sh", "#!/bin/sh\n");
    fs::permissions(root / "script.sh", fs::perms(0755));
    // The target is relative, so it resolves against the link's own folder and still points inside
    // the tree after the tree is copied elsewhere.
    fs::create_directory_symlink("a/b", root / "link to b");
    fs::create_symlink("no/such/target", root / "dangling");
    writeFile(root / "big.bin", randomBytes(bigSize, 64));
    // is_directory follows links, so the is_symlink test is what keeps "link to b" in the
    // stamping. Folders are left unstamped.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory() || it->is_symlink()) setTime(it->path(), 1600000000);
}

std::vector<std::string> describeTree(const std::string& root, bool withTimes) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
        std::ostringstream line;
        // Only the permission bits are printed, in octal. For example, secret prints "600".
        line << fs::relative(p, root).string() << " | " << std::oct << (st.st_mode & 07777) << std::dec;
        // lstat reports links as links, so each link is described by its target text and is never
        // followed.
        if (S_ISLNK(st.st_mode)) {
            line << " | link -> " << fs::read_symlink(p).string();
        } else if (S_ISDIR(st.st_mode)) {
            line << " | dir";
            if (withTimes) line << " | " << st.st_mtime;
        } else {
            std::string content = readFile(p.string());
            // The whole file is read into memory to compute the size and the std::hash digest.
            line << " | file " << content.size() << " bytes, digest " << std::hash<std::string>()(content);
            if (withTimes) line << " | " << st.st_mtime;
        }
        lines.push_back(line.str());
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

Drained drain(std::istream& in) {
    Drained result;
    std::vector<char> piece(1 << 20);
    try {
        // Only badbit throws, so the eof and failbit set by the final short read end the loop
        // normally. A bad stream throws, and the catch below records its message.
        in.exceptions(std::ios::badbit);
        // A short last read returns false but still has gcount > 0, so its tail is appended. For
        // example, a 2.5 MiB stream gives two full reads, then a 0.5 MiB short read, and then a
        // gcount of 0 ends the loop.
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
            result.data.append(piece.data(), static_cast<size_t>(in.gcount()));
        result.ok = !in.bad();
    } catch (const std::exception& e) {
        result.ok = false;
        result.error = e.what();
    }
    return result;
}

}  // namespace nqtest
