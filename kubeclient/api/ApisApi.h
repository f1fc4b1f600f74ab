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

    NQK8S_TASK(APIGroupListV1) getAPIVersions(NQK8S_RAW_PARAMS) {
        detail::Call c = call("getAPIVersions", NQK8S_VERB(Get), detail::Resource{}, nullptr, nullptr, contentType,
                              rawBody, detail::Query());
        c.fixedPath = "/apis/";
        return run<NQK8S_MODEL_T(APIGroupListV1)>(std::move(c));
    }
};

}  // namespace api
}  // namespace client
}  // namespace kubernetes
}  // namespace io
