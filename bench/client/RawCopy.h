// The floors a stream of the client is set against: the same bytes through a host pipe,
// and through a TLS connection over loopback with nothing else in the way.
#pragma once

#include <cstddef>
#include <string>

namespace benchmeasure {

// Moves bytes through this process the way a stream does, without the cluster: from a shell
// command's output (or, when fromFile, straight from that file) to a shell command's input
// (or, when `to` is empty, counted and dropped). The pipes to and from the commands hold
// 1 MiB, as much as a stream asks for at once.
size_t localPipeline(const std::string& from, bool fromFile, const std::string& to, bool& ok);

// Reads `file` from a TLS server on loopback that runs as a child process of this program
// (tlsServe), so that only the reading side is measured here. The server presents certFile
// and keyFile; the client trusts caFile.
size_t tlsCopy(const std::string& self, const std::string& certFile, const std::string& keyFile,
               const std::string& caFile, const std::string& file, bool& ok);
// The server's side: listens on an ephemeral loopback port, writes the port on standard
// output, sends `file` to the first client and returns the process's exit code.
int tlsServe(const std::string& certFile, const std::string& keyFile, const std::string& file);

}  // namespace benchmeasure
