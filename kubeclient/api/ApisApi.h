// What the server serves: its API groups (GET /apis/) and the resources of each group version.
#pragma once

#include "kubeclient/api/ApiBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace api {

class ApisApi : public ApiBase {
public:
    using ApiBase::ApiBase;

    NQK8S_TASK(APIGroupListV1) getAPIVersions(NQK8S_RAW_PARAMS);
    // The resources of one group version ("" is the core group), as the group's own
    // getAPIResources tells them.
    NQK8S_TASK(APIResourceListV1) getAPIResources(utility::string_t group, utility::string_t version,
                                                  NQK8S_RAW_PARAMS);
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
