// Which version of a kind the connected cluster serves, chosen in one place per kind: the
// snapshot kinds by the version the connection found, Ingress by one discovery look-up per
// connection, a custom resource by its definition.
#pragma once

#include <string>

#include "host/RJError.h"
#include "k8s/utils/records/K8sRecords.h"

namespace io {
namespace kubernetes {
namespace client {
namespace model {
class CustomResourceDefinitionV1;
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
};
// The version a definition's objects are listed under: its first stored version that is
// still served, else its first served version. A version once stored may since have been
// retired from serving, and a list under it fails. False when the definition serves none.
bool ListedVersion(io::kubernetes::client::model::CustomResourceDefinitionV1& definition, std::string& version);

// The definition behind a "crd-<definition name>" kind. errno 22 for a kind naming none,
// -1 when the definition cannot be read or names no group, plural or stored version.
CYmError ReadCustomResource(const k8s_meta_t& meta, CustomResource& cr);

}  // namespace k8s_kinds
