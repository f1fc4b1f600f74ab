// Ingress has two shapes: networking.k8s.io/v1beta1 (removed in Kubernetes 1.22) and v1.
// Saved manifests may hold either; objects are sent in the shape of the version the
// cluster serves (k8s_kinds::IngressV1Served).
#pragma once

#include <cpprest/json.h>

#include <exception>
#include <memory>

namespace k8s_ingress {

// Rewrites an Ingress document in place into the v1 shape (backend.service.name/port,
// spec.defaultBackend, a pathType on every path) or the v1beta1 shape (serviceName,
// servicePort, spec.backend). Parts already in the wanted shape stay as they are.
void ToV1(web::json::value& ingress);
void ToV1beta1(web::json::value& ingress);

// A new model of class To holding `from`'s document in To's shape; empty when `from` is
// or when the document does not fit To.
template <typename To, typename From>
std::shared_ptr<To> Reshape(const std::shared_ptr<From>& from, bool toV1) {
    if (!from) return nullptr;
    try {
        web::json::value doc = from->toJson();
        if (toV1)
            ToV1(doc);
        else
            ToV1beta1(doc);
        auto to = std::make_shared<To>();
        to->fromJson(doc);
        return to;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace k8s_ingress
