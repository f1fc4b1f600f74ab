// What a Helm release holds outside its namespace: objects of kinds the cluster serves
// cluster-wide, and objects its chart places in another namespace (a monitor in the
// monitoring stack's). Each such object has one holder, told by what the cluster records:
// one that is not there is made by a restore and is the restored release's; one there whose
// Helm marks name the release is the release's; any other is its holder's, and a release's
// records do not name it, so that nothing helm does to the release reaches it. Internal to
// the Helm sources.
#pragma once

#include <cpprest/json.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/RJError.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sServed.h"

namespace k8s_release {

// Helm's marks on the objects it installs.
extern const char kReleaseNameMark[];
extern const char kReleaseNamespaceMark[];

// Where an object lives: its namespace is empty when its kind is cluster-wide.
struct Place {
    std::string apiVersion;
    std::string kind;
    std::string name;
    std::string ns;
    bool operator<(const Place& other) const;
};

// Whether objects of a kind live cluster-wide, as the server serves the kind: by a definition
// of the set where it declares the kind, by the registry for the kinds the library knows, else
// by discovery. Never by a namespace written on an object nor by its group's name.
class Scopes {
public:
    explicit Scopes(const k8s_manifests_t& set);
    // errno 22 when the cluster serves no such kind (a record naming it could not be told
    // right), -1 with the server's answer when discovery cannot tell.
    CYmError ClusterWide(const std::string& apiVersion, const std::string& kind, bool& cluster);

private:
    std::map<std::string, bool> m_known;  // by "<group>/<kind>"
    k8s_kinds::Discovery m_discovery;
};

// What the cluster holds at a place.
enum class Holding {
    Absent,  // nothing, or only an object being deleted
    This,    // an object Helm marks as the release's
    Other,   // anything else
};

// The metadata of the object at `place` as the server holds it; `present` false where it is
// not there (or its kind is not served). A look refused is asked again within the call.
CYmError MetadataAt(const Place& place, bool& present, web::json::value& metadata);

// Who holds the object at `place` for release `release` of namespace `ns`; `holder` names the
// holder of an object that is another's ("release r of namespace a", or "not a Helm release's").
// A look that cannot tell is an error.
CYmError HolderOf(const Place& place, const std::string& release, const std::string& ns, Holding& holding,
                  std::string& holder);

// The documents of a release's manifest as helm splits them: at a line that is "---" alone.
// The same three dashes inside a value (an indented line of a block scalar) are the value's.
std::vector<std::string> ManifestDocuments(const std::string& manifest);

// A document of a release's manifest whose object another holds, kept in the records as
// comments helm reads past, so that a backup of the release still carries the object and a
// restore where it is gone makes it again.
std::string HeldDocument(const std::string& body, const std::string& holder);
// The document a held one keeps; false for any other document.
bool HeldBody(const std::string& document, std::string& body);

}  // namespace k8s_release
