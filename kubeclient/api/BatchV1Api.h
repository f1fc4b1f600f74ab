// batch/v1: discovery only.
#pragma once

#include "kubeclient/api/ApiBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

class BatchV1Api : public ApiBase {
public:
    using ApiBase::ApiBase;

    static constexpr detail::Resource group{"batch", "v1", "", ""};

    // The operations: declared here, defined in BatchV1Api.cpp.
#define NQK8S_METHODS_BatchV1Api                                                                                \
    NQK8S_API_RESOURCES(group)
    NQK8S_METHODS_BatchV1Api
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
