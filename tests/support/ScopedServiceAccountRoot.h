// Points the client layer's in-cluster service account (token, CA, namespace) at another
// folder for the life of the object, so that "in-cluster" connections can be made from a
// test. Tests that use it link the library.
#pragma once

#include <string>

#include "client/util/Config.h"

namespace nqtest {

class ScopedServiceAccountRoot {
public:
    explicit ScopedServiceAccountRoot(const std::string& root)
        : m_old(io::kubernetes::client::util::Config::SERVICEACCOUNT_ROOT) {
        io::kubernetes::client::util::Config::setServiceAccountRoot(root);
    }
    ~ScopedServiceAccountRoot() { io::kubernetes::client::util::Config::setServiceAccountRoot(m_old); }
    ScopedServiceAccountRoot(const ScopedServiceAccountRoot&) = delete;
    ScopedServiceAccountRoot& operator=(const ScopedServiceAccountRoot&) = delete;

private:
    std::string m_old;
};

}  // namespace nqtest
