// Whether an object of a given name is the library's own (it carries the admin label), so
// that what a backup makes may be replaced or removed while anything of the same name that
// a user made is left alone. Internal to the volume and application code.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/RJError.h"
#include "k8s/utils/records/K8sRecords.h"

namespace io {
namespace kubernetes {
namespace client {
namespace model {
class ModelBase;
class ObjectMetaV1;
}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io

namespace k8s_ownership {

// The labels of an object found by a probe, whatever its model.
std::map<std::string, std::string> LabelsOf(const io::kubernetes::client::model::ModelBase& object);
// Its annotations, the same way.
std::map<std::string, std::string> AnnotationsOf(const io::kubernetes::client::model::ModelBase& object);
// Its metadata.uid; empty without one.
std::string UidOf(const io::kubernetes::client::model::ModelBase& object);

// Looks the object up by name; `found` receives it when it is there. A list that fails is
// an error here: an object that cannot be seen cannot be told to be ours.
CYmError Look(const k8s_meta_t& meta, bool& present, std::shared_ptr<io::kubernetes::client::model::ModelBase>& found);
CYmError Look(const k8s_meta_t& meta, bool& present);

// Only what the library made (or, with `own`, the caller's own object) may be replaced by
// a create of the same name; anything else of that name fails with errno 22 naming it. Of
// the library's own, one marked as made for something else than the create's `madeFor`
// (null: a create that marks nothing) is another application's backup or the host's map,
// and fails the same way naming what it was made for; one made before the mark may go.
// `uid` receives the uid of what is there, empty for nothing.
CYmError MayReplace(const k8s_meta_t& meta, bool own, const k8s_made_for_t* madeFor = nullptr,
                    std::string* uid = nullptr);
// That failure, for a caller that has already looked at the object.
CYmError NotReplaceable(const RJCodeLocation& location, const k8s_meta_t& meta);

// What a removal finds under the name: nothing, the library's own object, or someone else's.
enum class Holder { Nobody, Us, Other };
CYmError HolderOf(const k8s_meta_t& meta, Holder& holder, std::string* uid = nullptr);

// Deletes the object and waits until it is gone when it is the library's own; an object of
// that name that is not ours, or none, is left as it is and counts as removed.
CYmError DeleteOurs(const k8s_meta_t& meta);

// The mark of what the library makes for an application's snapshot. The label can be
// selected on: its value is "<kind>_<name>" where a label value holds that (63 characters of
// letters, digits, "-", "_" and "."; kinds and names have no "_", digests none at all), else
// "sha256-" and the start of the digest of the whole key. The annotations hold the whole key,
// "<kind>/<name>", and the snapshot name, which the object's name holds only as its end.
extern const char kMarkLabel[];
extern const char kMarkAppAnnotation[];
extern const char kMarkSnapshotAnnotation[];
void Mark(io::kubernetes::client::model::ObjectMetaV1& meta, const k8s_made_for_t& madeFor);

// What an object's mark says of an application's snapshot: no mark (the object was made
// before the library marked what it makes), made for that snapshot of that application, or
// made for anything else.
enum class MadeFor { Unmarked, This, Other };
MadeFor MadeForOf(const std::map<std::string, std::string>& labels,
                  const std::map<std::string, std::string>& annotations, const k8s_made_for_t& asked);

// An object read for that snapshot of that application by its name, "<claim>-<snapName>",
// must be what was made for it: one marked for anything else fails with errno 22 naming it,
// what it was made for and `outcome` (what the call leaves undone); an unmarked one passes.
CYmError MadeForThis(const k8s_meta_t& meta, const std::map<std::string, std::string>& labels,
                     const std::map<std::string, std::string>& annotations, const k8s_made_for_t& asked,
                     const char* outcome);

// The library's own pods, claims and snapshots in `ns` that are named for a snapshot name,
// "<claim>-<snapName>" whatever the claim, as kind and name, with what each one's mark says
// of that snapshot of `app`. A list that fails is an error; snapshots are not looked for
// where no snapshot API is served.
struct SnapshotObject {
    k8s_meta_t meta;
    MadeFor madeFor;
    std::string claim;  // the start of its name, before "-<snapName>"
};
CYmError OursOfSnapshot(const std::string& ns, const std::string& snapName, const k8s_meta_t& app,
                        std::vector<SnapshotObject>& found);

// Whether an owner that the object's metadata names is there for it, found as the garbage
// collector finds owners: by kind and name in `ns` (cluster-wide for a cluster-scoped kind)
// and with the uid the reference names. An owner of a kind the library cannot look up
// (neither a kind it probes nor one a custom resource definition declares) counts as not
// there. A look-up that fails is an error.
CYmError AnyOwnerPresent(const std::string& ns, io::kubernetes::client::model::ObjectMetaV1& meta, bool& present);

}  // namespace k8s_ownership
