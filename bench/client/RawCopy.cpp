/*
 * Supplies two floors for the stream bench: localPipeline copies bytes from a file or a spawned
 * shell command into another command or into nothing, and tlsCopy runs this same program as a
 * child TLS server (tlsServe) and reads a file from it over loopback. Children are started with
 * posix_spawn through spawnPiped, which returns the parent's pipe end and the pid, and finish
 * reaps them, closing that end and turning the exit status into a success flag. Every copy moves 1
 * MiB pieces. The server reports its port on its standard output, which tlsCopy reads before it
 * connects, so tlsServe must print and close stdout before it blocks in accept.
 */
#include "bench/client/RawCopy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

extern "C" char** environ;

namespace benchmeasure {

namespace {

// The read size, the buffer size and the pipe capacity asked for in spawnPiped all use this 1 MiB.
constexpr size_t piece = 1024 * 1024;

// A spawned process and the parent's end of its pipe. For a plain opened file, pid stays -1 and
// only fd is set; -1 in either field marks it absent.
struct Child {
    int fd = -1;
    pid_t pid = -1;
};

// A shell command with one end of a 1 MiB pipe as its standard output (out) or input.
Child spawnPiped(const std::string& script, bool out) {
    Child c;
    int ends[2];
    // On failure the Child comes back with both fields -1, which callers treat as a failed run.
    if (pipe2(ends, O_CLOEXEC) != 0) return c;
    // The return value is ignored, so the copy still runs at the default pipe capacity if the
    // kernel refuses 1 MiB.
    fcntl(ends[0], F_SETPIPE_SZ, static_cast<int>(piece));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With out set, the write end becomes the child's fd 1 and the parent reads ends[0]; otherwise
    // the read end becomes fd 0 and the parent writes ends[1]. O_CLOEXEC drops the original
    // descriptors in the child, leaving only the dup2 copy.
    posix_spawn_file_actions_adddup2(&actions, out ? ends[1] : ends[0], out ? 1 : 0);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    if (posix_spawn(&c.pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's end so that its reads see EOF once the child exits.
    close(out ? ends[1] : ends[0]);
    c.fd = out ? ends[0] : ends[1];
    return c;
}

// Closing fd first lets a sink command see EOF and exit before the wait. For a file (pid -1), the
// result only says whether the open succeeded.
bool finish(Child& c) {
    if (c.fd >= 0) close(c.fd);
    if (c.pid < 0) return c.fd >= 0;
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Loops over partial writes. EINTR is retried; any other error or a zero-byte write returns false.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

}  // namespace

// Counts the bytes read from the source whether or not there is a sink. ok needs a clean EOF,
// every write complete and both children exiting 0.
size_t localPipeline(const std::string& from, bool fromFile, const std::string& to, bool& ok) {
    Child source = fromFile ? Child{open(from.c_str(), O_RDONLY | O_CLOEXEC), -1} : spawnPiped(from, true);
    Child sink = to.empty() ? Child{} : spawnPiped(to, false);
    std::vector<char> buffer(piece);
    size_t total = 0;
    bool good = source.fd >= 0 && (to.empty() || sink.fd >= 0);
    while (good) {
        ssize_t n = read(source.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 is end of input and keeps good; an error clears it.
        if (n <= 0) {
            good = n == 0;
            break;
        }
        total += static_cast<size_t>(n);
        if (sink.fd >= 0) good = writeAll(sink.fd, buffer.data(), static_cast<size_t>(n));
    }
    // Both are reaped even after a failure. finish(source) closes its read end first, so a source
    // still writing gets an error and exits.
    const bool sourceOk = finish(source);
    const bool sinkOk = to.empty() || finish(sink);
    ok = good && sourceOk && sinkOk;
    return total;
}

size_t tlsCopy(const std::string& self, const std::string& certFile, const std::string& keyFile,
               const std::string& caFile, const std::string& file, bool& ok) {
    ok = false;
    // exec replaces the shell with this program in its tls-server mode, so the pid waited on is
    // the server's own.
    Child server = spawnPiped("exec '" + self + "' tls-server '" + certFile + "' '" + keyFile + "' '" + file + "'", true);
    FILE* portLine = fdopen(server.fd, "r");
    int port = 0;
    // The server's first output is its port; anything else means it failed, and it is reaped after
    // the stream is closed.
    if (!portLine || std::fscanf(portLine, "%d", &port) != 1) {
        if (portLine) std::fclose(portLine);
        // fclose already closed the descriptor, so finish must not close it again.
        server.fd = -1;
        finish(server);
        return 0;
    }
    std::fclose(portLine);
    server.fd = -1;

    size_t total = 0;
    bool clean = false;
    Ctx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ctx && SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) == 1 && sock >= 0 &&
        connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // With SSL_VERIFY_PEER the handshake fails unless the server's certificate chains to
        // caFile and, through SSL_set1_host, matches 127.0.0.1.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        Ssl ssl(SSL_new(ctx.get()), SSL_free);
        SSL_set_fd(ssl.get(), sock);
        SSL_set1_host(ssl.get(), "127.0.0.1");
        if (SSL_connect(ssl.get()) == 1) {
            std::vector<char> buffer(piece);
            int n;
            while ((n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()))) > 0)
                total += static_cast<size_t>(n);
            // Only the server's TLS close (tlsServe's SSL_shutdown) counts as a clean end; a
            // connection dropped without it leaves clean false.
            clean = SSL_get_error(ssl.get(), n) == SSL_ERROR_ZERO_RETURN;
        }
    }
    if (sock >= 0) close(sock);
    // ok also needs the server to exit with code 0.
    ok = finish(server) && clean;
    return total;
}

// Exit code 0 when the whole file was sent; 2 on any setup, accept, handshake, read or write
// failure.
int tlsServe(const std::string& certFile, const std::string& keyFile, const std::string& file) {
    Ctx ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return 2;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back into
    // addr.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 2;
    std::printf("%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    // Closing stdout ends the pipe that tlsCopy's fscanf reads, so the parent can connect while
    // this blocks in accept.
    std::fclose(stdout);
    int conn = accept(listener, nullptr, nullptr);
    int in = open(file.c_str(), O_RDONLY);
    if (conn < 0 || in < 0) return 2;
    Ssl ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), conn);
    if (SSL_accept(ssl.get()) != 1) return 2;
    std::vector<char> buffer(piece);
    ssize_t n;
    while ((n = read(in, buffer.data(), buffer.size())) > 0)
        if (SSL_write(ssl.get(), buffer.data(), static_cast<int>(n)) != n) return 2;
    SSL_shutdown(ssl.get());
    close(conn);
    // n is 0 at end of file and negative after a read error.
    return n == 0 ? 0 : 2;
}

}  // namespace benchmeasure
