// The API groups the server serves (GET /apis/).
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
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
