/*
 * Rewrites an Ingress JSON document in place between the v1beta1 and v1 shapes. ToV1 and ToV1beta1
 * each retag apiVersion, then move the spec-level default backend between `backend` and
 * `defaultBackend`. Each then walks every rule's http paths with the matching backend converter,
 * and ToV1 also fills in a missing pathType. The helpers check that a field exists before reading
 * or erasing it, so missing or non-object parts are skipped instead of throwing.
 */
#include "k8s/utils/kinds/K8sIngress.h"

#include <cctype>
#include <string>


namespace k8s_ingress {

namespace {

using web::json::value;

bool Has(const value& v, const char* key) { return v.is_object() && v.has_field(key); }

// json::value::erase throws for a field that is not there.
void Erase(value& v, const char* key) {
    if (Has(v, key)) v.erase(key);
}

// An empty string is not taken as a number, so "" becomes a port name rather than reaching
// std::stoi.
bool AllDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// servicePort is int-or-string; as a v1 port it is a number or a name.
value PortToV1(const value& servicePort) {
    value port = value::object();
    // For example, 80 gives {"number":80}, "8080" gives {"number":8080} and "http" gives
    // {"name":"http"}. Any other type, such as null, gives an empty port object.
    if (servicePort.is_integer()) {
        port["number"] = servicePort;
    } else if (servicePort.is_string() && AllDigits(servicePort.as_string())) {
        // A digit string too large for int makes std::stoi throw, and Reshape's catch then yields
        // an empty result.
        port["number"] = value::number(std::stoi(servicePort.as_string()));
    } else if (servicePort.is_string()) {
        port["name"] = servicePort;
    }
    return port;
}

void BackendToV1(value& backend) {
    // A backend with neither legacy field, such as one already in v1 shape, is left untouched.
    if (!Has(backend, "serviceName") && !Has(backend, "servicePort")) return;
    value service = value::object();
    if (Has(backend, "serviceName")) service["name"] = backend.at("serviceName");
    if (Has(backend, "servicePort")) service["port"] = PortToV1(backend.at("servicePort"));
    Erase(backend, "serviceName");
    Erase(backend, "servicePort");
    backend["service"] = service;
}

void BackendToV1beta1(value& backend) {
    if (!Has(backend, "service")) return;
    // This is a copy, so the writes into backend below do not touch a value that is being read.
    const value service = backend.at("service");
    if (Has(service, "name")) backend["serviceName"] = service.at("name");
    if (Has(service, "port")) {
        const value& port = service.at("port");
        // When a port has both fields, the number wins over the name.
        if (Has(port, "number"))
            backend["servicePort"] = port.at("number");
        else if (Has(port, "name"))
            backend["servicePort"] = port.at("name");
    }
    Erase(backend, "service");
}

template <typename BackendFn>
void EachPath(value& spec, BackendFn&& convert, bool v1) {
    // Rules, http blocks or paths that are missing or are not arrays are skipped.
    if (!Has(spec, "rules") || !spec.at("rules").is_array()) return;
    for (auto& rule : spec.at("rules").as_array()) {
        if (!Has(rule, "http") || !Has(rule.at("http"), "paths") || !rule.at("http").at("paths").is_array()) continue;
        for (auto& path : rule.at("http").at("paths").as_array()) {
            if (Has(path, "backend")) convert(path.at("backend"));
            // v1 requires a path type; v1beta1 left it to the controller, which is what
            // ImplementationSpecific says.
            if (v1 && path.is_object() && !Has(path, "pathType")) path["pathType"] = value::string("ImplementationSpecific");
        }
    }
}

void SetApiVersion(value& ingress, const char* version) {
    // Only an existing apiVersion is overwritten, so a document without one does not gain one.
    if (Has(ingress, "apiVersion")) ingress["apiVersion"] = value::string(version);
}

}  // namespace

void ToV1(value& ingress) {
    SetApiVersion(ingress, "networking.k8s.io/v1");
    if (!Has(ingress, "spec")) return;
    value& spec = ingress.at("spec");
    if (Has(spec, "backend")) {
        // When both fields are present, the existing defaultBackend is kept and the legacy backend
        // is dropped unconverted.
        if (!Has(spec, "defaultBackend")) {
            value backend = spec.at("backend");
            BackendToV1(backend);
            spec["defaultBackend"] = backend;
        }
        Erase(spec, "backend");
    } else if (Has(spec, "defaultBackend")) {
        BackendToV1(spec.at("defaultBackend"));
    }
    EachPath(spec, BackendToV1, true);
}

void ToV1beta1(value& ingress) {
    SetApiVersion(ingress, "networking.k8s.io/v1beta1");
    if (!Has(ingress, "spec")) return;
    value& spec = ingress.at("spec");
    if (Has(spec, "defaultBackend")) {
        // This mirrors ToV1: an existing backend wins, and defaultBackend is dropped.
        if (!Has(spec, "backend")) {
            value backend = spec.at("defaultBackend");
            BackendToV1beta1(backend);
            spec["backend"] = backend;
        }
        Erase(spec, "defaultBackend");
    } else if (Has(spec, "backend")) {
        BackendToV1beta1(spec.at("backend"));
    }
    EachPath(spec, BackendToV1beta1, false);
}

}  // namespace k8s_ingress
