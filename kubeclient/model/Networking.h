// Networking models: NetworkPolicy and Ingress (networking.k8s.io v1 and v1beta1)
// and OpenShift's Route (route.openshift.io/v1).
#pragma once

#include "kubeclient/model/Core.h"

namespace io {
namespace kubernetes {
namespace client {
namespace model {

// The fields follow the networking.k8s.io/v1 NetworkPolicySpec. podSelector reuses LabelSelectorV1
// from Core.h. The ingress and egress rule arrays are declared with NQK8S_JSON, and no class here
// describes their inner fields.
class NetworkPolicySpecV1 : public ModelBase {
    NQK8S_MODEL(NetworkPolicySpecV1, "V1NetworkPolicySpec")
    NQK8S_OBJECT(LabelSelectorV1, PodSelector, podSelector)
    NQK8S_STRING_LIST(PolicyTypes, policyTypes)
    NQK8S_JSON(Ingress, ingress)
    NQK8S_JSON(Egress, egress)
};

// In this file, every kind that is not a list puts NQK8S_OBJECT_HEAD before its spec.
// NetworkPolicySpecV1 is declared above because NQK8S_OBJECT names it as a type.
class NetworkPolicyV1 : public ModelBase {
    NQK8S_MODEL(NetworkPolicyV1, "V1NetworkPolicy")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(NetworkPolicySpecV1, Spec, spec)
};

// NQK8S_LIST_OF is given NetworkPolicyV1, declared just above, as its element type.
class NetworkPolicyListV1 : public ModelBase {
    NQK8S_MODEL(NetworkPolicyListV1, "V1NetworkPolicyList")
    NQK8S_LIST_OF(NetworkPolicyV1)
};

// Both IngressSpecV1 and IngressSpecV1beta1Networking list this class under tls, so a change to
// its two fields reaches both API versions.
class IngressTLSV1 : public ModelBase {
    NQK8S_MODEL(IngressTLSV1, "V1IngressTLS")
    NQK8S_STRING_LIST(Hosts, hosts)
    NQK8S_STRING(SecretName, secretName)
};

// ---- networking.k8s.io/v1 ----

class ServiceBackendPortV1 : public ModelBase {
    // In v1 the port is either a name or a number, and this class keeps them as two typed fields.
    // The v1beta1 backend below instead holds servicePort as one raw JSON value.
    NQK8S_MODEL(ServiceBackendPortV1, "V1ServiceBackendPort")
    NQK8S_STRING(Name, name)
    NQK8S_INT(Number, number)
};

class IngressServiceBackendV1 : public ModelBase {
    NQK8S_MODEL(IngressServiceBackendV1, "V1IngressServiceBackend")
    NQK8S_STRING(Name, name)
    NQK8S_OBJECT(ServiceBackendPortV1, Port, port)
};

class IngressBackendV1 : public ModelBase {
    NQK8S_MODEL(IngressBackendV1, "V1IngressBackend")
    NQK8S_OBJECT(IngressServiceBackendV1, Service, service)
    NQK8S_OBJECT(TypedLocalObjectReferenceV1, Resource, resource)
};

class HTTPIngressPathV1 : public ModelBase {
    // pathType is a plain string, so API values such as Exact, Prefix or ImplementationSpecific
    // are neither checked nor enumerated here.
    NQK8S_MODEL(HTTPIngressPathV1, "V1HTTPIngressPath")
    NQK8S_STRING(Path, path)
    NQK8S_STRING(PathType, pathType)
    NQK8S_OBJECT(IngressBackendV1, Backend, backend)
};

class HTTPIngressRuleValueV1 : public ModelBase {
    NQK8S_MODEL(HTTPIngressRuleValueV1, "V1HTTPIngressRuleValue")
    NQK8S_OBJECT_LIST(HTTPIngressPathV1, Paths, paths)
};

// A rule pairs a host with its HTTP paths. The same nesting, from rule to rule value to path to
// backend, is repeated for v1beta1 below with its own classes.
class IngressRuleV1 : public ModelBase {
    NQK8S_MODEL(IngressRuleV1, "V1IngressRule")
    NQK8S_STRING(Host, host)
    NQK8S_OBJECT(HTTPIngressRuleValueV1, Http, http)
};

class IngressSpecV1 : public ModelBase {
    // The fallback backend is called defaultBackend in v1, while the v1beta1 spec calls the same
    // role backend.
    NQK8S_MODEL(IngressSpecV1, "V1IngressSpec")
    NQK8S_STRING(IngressClassName, ingressClassName)
    NQK8S_OBJECT(IngressBackendV1, DefaultBackend, defaultBackend)
    NQK8S_OBJECT_LIST(IngressRuleV1, Rules, rules)
    NQK8S_OBJECT_LIST(IngressTLSV1, Tls, tls)
};

class IngressV1 : public ModelBase {
    // Status is kept as raw JSON, and only the spec has typed models.
    NQK8S_MODEL(IngressV1, "V1Ingress")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(IngressSpecV1, Spec, spec)
    NQK8S_JSON(Status, status)
};

class IngressListV1 : public ModelBase {
    NQK8S_MODEL(IngressListV1, "V1IngressList")
    NQK8S_LIST_OF(IngressV1)
};

// ---- networking.k8s.io/v1beta1 ----

class IngressBackendV1beta1Networking : public ModelBase {
    // Keeping servicePort as JSON lets it hold either a number such as 80 or a port name such as
    // http without choosing a type.
    NQK8S_MODEL(IngressBackendV1beta1Networking, "NetworkingV1beta1IngressBackend")
    NQK8S_STRING(ServiceName, serviceName)
    NQK8S_JSON(ServicePort, servicePort)  // int-or-string
    NQK8S_OBJECT(TypedLocalObjectReferenceV1, Resource, resource)
};

class HTTPIngressPathV1beta1Networking : public ModelBase {
    NQK8S_MODEL(HTTPIngressPathV1beta1Networking, "NetworkingV1beta1HTTPIngressPath")
    NQK8S_STRING(Path, path)
    NQK8S_STRING(PathType, pathType)
    NQK8S_OBJECT(IngressBackendV1beta1Networking, Backend, backend)
};

class HTTPIngressRuleValueV1beta1Networking : public ModelBase {
    NQK8S_MODEL(HTTPIngressRuleValueV1beta1Networking, "NetworkingV1beta1HTTPIngressRuleValue")
    NQK8S_OBJECT_LIST(HTTPIngressPathV1beta1Networking, Paths, paths)
};

class IngressRuleV1beta1Networking : public ModelBase {
    NQK8S_MODEL(IngressRuleV1beta1Networking, "NetworkingV1beta1IngressRule")
    NQK8S_STRING(Host, host)
    NQK8S_OBJECT(HTTPIngressRuleValueV1beta1Networking, Http, http)
};

class IngressSpecV1beta1Networking : public ModelBase {
    // Apart from the name of its fallback backend, this spec differs from IngressSpecV1 only in
    // the backend and rule types it nests. tls reuses the v1 class.
    NQK8S_MODEL(IngressSpecV1beta1Networking, "NetworkingV1beta1IngressSpec")
    NQK8S_STRING(IngressClassName, ingressClassName)
    NQK8S_OBJECT(IngressBackendV1beta1Networking, Backend, backend)
    NQK8S_OBJECT_LIST(IngressRuleV1beta1Networking, Rules, rules)
    NQK8S_OBJECT_LIST(IngressTLSV1, Tls, tls)
};

class IngressV1beta1Networking : public ModelBase {
    NQK8S_MODEL(IngressV1beta1Networking, "NetworkingV1beta1Ingress")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(IngressSpecV1beta1Networking, Spec, spec)
    NQK8S_JSON(Status, status)
};

class IngressListV1beta1Networking : public ModelBase {
    NQK8S_MODEL(IngressListV1beta1Networking, "NetworkingV1beta1IngressList")
    NQK8S_LIST_OF(IngressV1beta1Networking)
};

// ---- route.openshift.io/v1 ----

class RouteTargetReferenceV1OpenShift : public ModelBase {
    // The same reference type serves as the primary target in to and as each entry of
    // alternateBackends. weight sets that target's share of traffic.
    NQK8S_MODEL(RouteTargetReferenceV1OpenShift, "OsV1RouteTargetReference")
    NQK8S_STRING(Kind, kind)
    NQK8S_STRING(Name, name)
    NQK8S_INT(Weight, weight)
};

class RoutePortV1OpenShift : public ModelBase {
    // targetPort is raw JSON for the same int-or-string reason as servicePort above, holding for
    // example 8080 or a port name.
    NQK8S_MODEL(RoutePortV1OpenShift, "OsV1RoutePort")
    NQK8S_JSON(TargetPort, targetPort)  // int-or-string
};

class RouteSpecV1OpenShift : public ModelBase {
    // Host, subdomain, path and wildcardPolicy are plain strings, and tls is kept as raw JSON with
    // no model of its own.
    NQK8S_MODEL(RouteSpecV1OpenShift, "OsV1RouteSpec")
    NQK8S_STRING(Host, host)
    NQK8S_STRING(Subdomain, subdomain)
    NQK8S_STRING(Path, path)
    NQK8S_OBJECT(RouteTargetReferenceV1OpenShift, To, to)
    NQK8S_OBJECT_LIST(RouteTargetReferenceV1OpenShift, AlternateBackends, alternateBackends)
    NQK8S_OBJECT(RoutePortV1OpenShift, Port, port)
    NQK8S_JSON(Tls, tls)
    NQK8S_STRING(WildcardPolicy, wildcardPolicy)
};

class RouteV1OpenShift : public ModelBase {
    NQK8S_MODEL(RouteV1OpenShift, "OsV1Route")
    NQK8S_OBJECT_HEAD
    NQK8S_OBJECT(RouteSpecV1OpenShift, Spec, spec)
    NQK8S_JSON(Status, status)
};

class RouteListV1OpenShift : public ModelBase {
    NQK8S_MODEL(RouteListV1OpenShift, "OsV1RouteList")
    NQK8S_LIST_OF(RouteV1OpenShift)
};

}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io
