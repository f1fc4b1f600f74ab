// Which version of a kind the connected cluster serves, chosen in one place per kind: the
// snapshot kinds by the version the connection found, Ingress by one discovery look-up per
// connection, a custom resource by its definition.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/RJError.h"
#include "k8s/utils/records/K8sRecords.h"

namespace io {
namespace kubernetes {
namespace client {
namespace model {
class CustomResourceDefinitionV1;
class APIResourceListV1;
}
}  // namespace client
}  // namespace kubernetes
}  // namespace io

namespace k8s_kinds {

// The snapshot API version in use. Any other value than the three served ones is an
// error (errno 22): acting on nothing would report a snapshot deleted, or a content
// retained, that was never touched.
CYmError SnapshotVersion(std::string& version);

// Whether the connected cluster serves the API group `group`. Only discovery's answer that
// lists the groups without it, or a 404, says it does not; any other failure is an error
// (errno -1) with the server's reason: taken for "not served", it would leave that group's
// objects out of what a caller is told is there.
CYmError GroupServed(const std::string& group, bool& served);

// Whether the connected cluster serves Ingress in networking.k8s.io/v1. Asked of the
// server once per connection; a failed look-up is not remembered and reads as no.
bool IngressV1Served();

// Where the objects of a custom-resource definition are addressed.
struct CustomResource {
    std::string definition;  // the definition's name, "<plural>.<group>"
    std::string group;
    std::string version;  // the first stored version
    std::string plural;
    std::string kind;
    bool namespaced = true;
};
// The version a definition's objects are listed under: its first stored version that is
// still served, else its first served version. A version once stored may since have been
// retired from serving, and a list under it fails. False when the definition serves none.
bool ListedVersion(io::kubernetes::client::model::CustomResourceDefinitionV1& definition, std::string& version);

// The definition behind a "crd-<definition name>" kind. errno 22 for a kind naming none,
// -1 when the definition cannot be read or names no group, plural or stored version.
CYmError ReadCustomResource(const k8s_meta_t& meta, CustomResource& cr);

// A kind the registry has no descriptor of, as the connected cluster serves it: its objects
// are read, looked for and made by group, version and plural, as custom resources are.
struct ServedKind {
    std::string group;  // "" for the core group
    std::string version;
    std::string plural;
    std::string kind;
    bool namespaced = true;
    // The custom-resource definition that serves it; empty for a kind of the server's own.
    std::string definition;
};

// What discovery tells of the kinds the cluster serves, each group version asked once for
// the life of the object (one operation).
class Discovery {
public:
    // The resource that serves `kind` in `apiVersion` ("<group>/<version>", or "v1" for the
    // core group). `served` false when none does; errno -1 when discovery cannot tell.
    CYmError Find(const std::string& apiVersion, const std::string& kind, ServedKind& found, bool& served);
    // Hands `take` each resource that serves `kind`, one per group, in the order kubectl
    // resolves a bare kind (the core group, then each group's preferred version in the order
    // the server lists its groups), until `take` returns true: several groups may serve one
    // kind (definitions of the same kind in other groups). Each group version is asked only
    // when the resources before it were not taken; errno -1 when discovery cannot tell.
    CYmError EachServing(const std::string& kind, const std::function<bool(const ServedKind&)>& take);

private:
    // The resources of one group version; null, and no error, where the server does not serve it.
    CYmError Resources(const std::string& group, const std::string& version,
                       std::shared_ptr<io::kubernetes::client::model::APIResourceListV1>& resources);
    // The custom-resource definition, if any, that serves what `found` names.
    CYmError DefinitionOf(ServedKind& found);
    // Hands `take` the resources of `groupVersions` that serve `kind`, in their order, until it
    // returns true.
    CYmError Serving(const std::vector<std::pair<std::string, std::string>>& groupVersions, const std::string& kind,
                     const std::function<bool(const ServedKind&)>& take);

    std::map<std::pair<std::string, std::string>, std::shared_ptr<io::kubernetes::client::model::APIResourceListV1>>
        m_resources;
    std::vector<std::pair<std::string, std::string>> m_preferred;  // (group, version), core first
    bool m_listed = false;
};

// The group and version of an apiVersion text: "v1" is the core group's.
void SplitApiVersion(const std::string& apiVersion, std::string& group, std::string& version);

}  // namespace k8s_kinds
