// The fixtures under tests/kubeclient/data.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

// Reads the named fixture file whole from the NQ_KUBECLIENT_DATA directory; throws
// std::runtime_error when it cannot be opened.
inline std::string readData(const std::string& name) {
    std::ifstream in(std::string(NQ_KUBECLIENT_DATA) + "/" + name);
    if (!in) throw std::runtime_error("missing test data " + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
