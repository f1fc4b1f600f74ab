// The library's own objects told apart from anything else of the same name.

#include "k8s/K8sOwnership.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "client/Hex.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "kubeclient/model/Models.h"

namespace model = io::kubernetes::client::model;
namespace kinds = k8s_kinds;
using k8s_objects_detail::Presence;

namespace k8s_ownership {

namespace {

// Every reader of an object's labels, annotations or uid goes through this JSON field, and each
// checks that it is an object first, so a model without metadata yields an empty map or an empty
// uid, never a failure.
web::json::value MetadataOf(const model::ModelBase& object) { return object.getField("metadata"); }

// The owners of a restored object that the existence probe looks up, by API group ("" for
// the core group) and kind; any other owner is looked up through its definition.
struct ProbedOwner {
    const char* group;
    const char* kind;
};
// Owners are matched here by exact group and kind. A match is looked up by name in the restored
// object's namespace, a core-group kind not listed counts as absent, and any other group is
// searched among the custom resource definitions.
const ProbedOwner kProbedOwners[] = {
    {"", "Pod"},
    {"", "Service"},
    {"", "ConfigMap"},
    {"", "Secret"},
    {"", "ServiceAccount"},
    {"", "PersistentVolumeClaim"},
    {"", "Namespace"},
    {"apps", "Deployment"},
    {"apps", "StatefulSet"},
    {"apps", "DaemonSet"},
    {"apps.openshift.io", "DeploymentConfig"},
};

// Whether `found` is the very object the reference names: a reference without a uid is
// taken by name alone.
bool SameOwner(model::OwnerReferenceV1& ref, const model::ModelBase* found) {
    // An owner deleted and made again under the same name has a new uid and is rejected here; a
    // reference with an empty uid accepts any object of that name, and a null object is never the
    // owner.
    return found && (ref.getUid().empty() || UidOf(*found) == ref.getUid());
}

// `present` stays false unless an owner is proven there. The apiVersion splits at its first slash:
// "apps/v1" gives group "apps" and version "v1", while "v1" gives the core group "" and version
// "v1".
CYmError OwnerPresent(const std::string& ns, model::OwnerReferenceV1& ref, bool& present) {
    present = false;
    const std::string& apiVersion = ref.getApiVersion();
    const auto slash = apiVersion.find('/');
    const std::string group = slash == std::string::npos ? std::string() : apiVersion.substr(0, slash);
    const std::string version = slash == std::string::npos ? apiVersion : apiVersion.substr(slash + 1);

    // The first table entry that matches decides and returns. A look that cannot tell is passed up
    // as an error, so an owner that cannot be seen is never reported as gone.
    for (const auto& probed : kProbedOwners) {
        if (group != probed.group || ref.getKind() != probed.kind) continue;
        bool there = false;
        std::shared_ptr<model::ModelBase> found;
        CYmError err = Look(k8s_meta_t(ref.getName(), ref.getKind(), ns), there, found);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        present = there && SameOwner(ref, found.get());
        return CYmError::Success();
    }
    // A core-group kind that the table does not name is reported absent without any request.
    if (group.empty()) return CYmError::Success();

    // The definitions are listed again on every call that reaches here. A list that fails is an
    // error, not an absence.
    auto definitions = kinds::List<kinds::CustomResourceDefinition>("", ListOptions());
    if (!definitions)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot list the definitions to find the owner %s [%s]",
                                       ref.getKind().c_str(), ref.getName().c_str());
    for (const auto& definition : definitions->getItems()) {
        auto spec = definition ? definition->getSpec() : nullptr;
        auto names = spec ? spec->getNames() : nullptr;
        // Definitions with no spec or names, or with another group or kind, are skipped. The first
        // one that matches decides the answer.
        if (!names || spec->getGroup() != group || names->getKind() != ref.getKind()) continue;
        // The reference's own version where it is still served, else the one the
        // definition's objects are listed under.
        std::string listed;
        const auto& versions = spec->getVersions();
        // The reference's version counts only if some non-null version entry has its name and is
        // marked served.
        const bool served = std::any_of(versions.begin(), versions.end(), [&](const auto& v) {
            return v && v->getServed() && v->getName() == version;
        });
        // Otherwise ListedVersion chooses the version to list under. If it gives none, the owner
        // is reported absent with success.
        if (served)
            listed = version;
        else if (!kinds::ListedVersion(*definition, listed))
            return CYmError::Success();  // nothing of it can be there
        std::shared_ptr<model::CRObjectListV1> objects;
        // A cluster-scoped definition is listed across all namespaces, a namespaced one only in
        // `ns`, both filtered to the owner's name.
        if (spec->getScope() == "Cluster")
            objects = ListCall(K8S_CALL(apps_v1_api, listCRObjectForAllNamespaces), ListOptions::ByName(ref.getName()),
                               names->getPlural(), group, listed);
        else
            objects = ListCall(K8S_CALL(apps_v1_api, listNamespacedCRObject), ListOptions::ByName(ref.getName()), ns,
                               names->getPlural(), group, listed);
        if (!objects)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1,
                                           "cannot tell whether the owner %s [%s] exists in namespace [%s]",
                                           ref.getKind().c_str(), ref.getName().c_str(), ns.c_str());
        const auto& items = objects->getItems();
        // Only the first listed item is compared with the reference, and an empty list means the
        // owner is absent.
        present = !items.empty() && SameOwner(ref, items.front().get());
        return CYmError::Success();
    }
    // No definition has the reference's group and kind, so nothing of that kind can exist and the
    // owner is absent.
    return CYmError::Success();
}

}  // namespace

// Label values that are not JSON strings are kept as their serialized JSON text. Missing or
// non-object labels give an empty map.
std::map<std::string, std::string> LabelsOf(const model::ModelBase& object) {
    std::map<std::string, std::string> labels;
    const web::json::value meta = MetadataOf(object);
    if (!meta.is_object() || !meta.has_field("labels") || !meta.at("labels").is_object()) return labels;
    for (const auto& label : meta.at("labels").as_object())
        labels[label.first] = label.second.is_string() ? label.second.as_string() : label.second.serialize();
    return labels;
}

std::map<std::string, std::string> AnnotationsOf(const model::ModelBase& object) {
    std::map<std::string, std::string> annotations;
    const web::json::value meta = MetadataOf(object);
    if (!meta.is_object() || !meta.has_field("annotations") || !meta.at("annotations").is_object())
        return annotations;
    for (const auto& annotation : meta.at("annotations").as_object())
        annotations[annotation.first] =
            annotation.second.is_string() ? annotation.second.as_string() : annotation.second.serialize();
    return annotations;
}

// Gives an empty string when the metadata has no string uid. SameOwner compares a reference's uid
// against this value.
std::string UidOf(const model::ModelBase& object) {
    const web::json::value meta = MetadataOf(object);
    if (!meta.is_object() || !meta.has_field("uid") || !meta.at("uid").is_string()) return std::string();
    return meta.at("uid").as_string();
}

namespace {

// These helpers are declared early so that MayReplace and MadeForThis can use them before their
// definitions further down.
bool Marked(const std::map<std::string, std::string>& labels);
bool SameMark(const std::map<std::string, std::string>& labels, const std::map<std::string, std::string>& annotations,
              const k8s_made_for_t& madeFor);
CYmError MadeForAnother(const RJCodeLocation& location, const k8s_meta_t& meta,
                        const std::map<std::string, std::string>& labels,
                        const std::map<std::string, std::string>& annotations, const k8s_made_for_t* asked,
                        const char* outcome);

// Probe reports a presence. Unknown or NotProbed become a CannotTell error, so `present` is
// written only on a definite answer, and `found` is filled only when the caller passed a slot for
// it.
CYmError Look(const k8s_meta_t& meta, bool& present, std::shared_ptr<model::ModelBase>* found) {
    Presence presence = Presence::NotProbed;
    CYmError err = k8s_objects_detail::Probe(meta, presence, found);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (presence == Presence::Unknown || presence == Presence::NotProbed)
        return k8s_objects_detail::CannotTell(RJ_LOCATION, meta.kind, meta);
    present = presence == Presence::Present;
    return CYmError::Success();
}

}  // namespace

CYmError Look(const k8s_meta_t& meta, bool& present, std::shared_ptr<model::ModelBase>& found) {
    return Look(meta, present, &found);
}

CYmError Look(const k8s_meta_t& meta, bool& present) { return Look(meta, present, nullptr); }

// The steps run in order. First the object is looked up, and `uid` gets its uid or empty when
// absent. An absent object, or one the caller owns, may be replaced. A present object that IsOurs
// does not accept is refused. One of ours is accepted if it has no mark or the exact mark of
// `madeFor`. Any other mark, including every mark when `madeFor` is null, is refused as made for
// another.
CYmError MayReplace(const k8s_meta_t& meta, bool own, const k8s_made_for_t* madeFor, std::string* uid) {
    bool present = false;
    std::shared_ptr<model::ModelBase> found;
    CYmError err = Look(meta, present, found);
    if (err.IsError()) return err;
    if (uid) *uid = present && found ? UidOf(*found) : std::string();
    if (!present || own) return CYmError::Success();
    if (!found || !IsOurs(LabelsOf(*found))) return NotReplaceable(RJ_LOCATION, meta);
    const auto labels = LabelsOf(*found);
    const auto annotations = AnnotationsOf(*found);
    if (!Marked(labels) || (madeFor && SameMark(labels, annotations, *madeFor))) return CYmError::Success();
    return MadeForAnother(RJ_LOCATION, meta, labels, annotations, madeFor, "left as it is");
}

CYmError NotReplaceable(const RJCodeLocation& location, const k8s_meta_t& meta) {
    return RJErrorUtil::ErrorErrNo(location, 22,
                                   "%s [%s] in namespace [%s] exists and was not made by a backup; left as it is",
                                   meta.kind.c_str(), meta.name.c_str(), meta.ns.c_str());
}

// The holder has three values: Nobody when absent, Us when IsOurs accepts the labels, and Other
// otherwise, which includes a present object that came back without a model.
CYmError HolderOf(const k8s_meta_t& meta, Holder& holder, std::string* uid) {
    bool present = false;
    std::shared_ptr<model::ModelBase> found;
    CYmError err = Look(meta, present, found);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    holder = !present ? Holder::Nobody : (found && IsOurs(LabelsOf(*found))) ? Holder::Us : Holder::Other;
    if (uid) *uid = present && found ? UidOf(*found) : std::string();
    return CYmError::Success();
}

// The scan stops at the first owner found present. An error on any reference ends it with that
// error, and an object with no owner references gives false.
CYmError AnyOwnerPresent(const std::string& ns, model::ObjectMetaV1& meta, bool& present) {
    present = false;
    for (const auto& ref : meta.getOwnerReferences()) {
        if (!ref) continue;
        CYmError err = OwnerPresent(ns, *ref, present);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (present) break;
    }
    return CYmError::Success();
}

// The label and the application annotation share one key but live in different maps: the label
// holds a value short enough for a label, the annotation the whole key.
const char kMarkLabel[] = "nq-backup-app";
const char kMarkAppAnnotation[] = "nq-backup-app";
const char kMarkSnapshotAnnotation[] = "nq-backup-snapshot";

namespace {

// The whole key of an application within its namespace; empty for none.
std::string WholeKey(const k8s_meta_t& app) { return app.kind.empty() ? std::string() : app.kind + "/" + app.name; }

// Accepts 1 to 63 characters that begin and end alphanumeric, with only alphanumerics, '-', '_'
// and '.' between. For example "Deployment_web" holds, while an empty text or one of 64 characters
// does not.
bool LabelValueHolds(const std::string& text) {
    if (text.empty() || text.size() > 63) return false;
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (!alnum(text.front()) || !alnum(text.back())) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
}

// An empty kind gives the empty mark. For Deployment "web" the mark is "Deployment_web". A
// readable form too long for a label, such as a 60-character StatefulSet name (72 characters),
// falls back to a hash of the whole key "StatefulSet/<name>", 55 characters in all.
std::string MarkValue(const k8s_meta_t& app) {
    if (app.kind.empty()) return std::string();
    const std::string readable = app.kind + "_" + app.name;
    if (LabelValueHolds(readable)) return readable;
    // 48 hex digits: the value stays within the 63 a label value may hold.
    return "sha256-" + io::kubernetes::client::sha256Hex(WholeKey(app), 48);
}

// The pointer refers into `values` and is valid only while that map lives unchanged.
const std::string* Find(const std::map<std::string, std::string>& values, const char* key) {
    auto found = values.find(key);
    return found == values.end() ? nullptr : &found->second;
}

// Only the label's presence counts; its value is not read.
bool Marked(const std::map<std::string, std::string>& labels) { return Find(labels, kMarkLabel) != nullptr; }

// Whether the mark is exactly the one `madeFor` writes, the host's empty one included.
bool SameMark(const std::map<std::string, std::string>& labels, const std::map<std::string, std::string>& annotations,
              const k8s_made_for_t& madeFor) {
    // All three entries must be present and equal to what Mark writes. For the host's empty mark
    // that means an empty label value, an empty application annotation and the snapshot name.
    const std::string* label = Find(labels, kMarkLabel);
    const std::string* app = Find(annotations, kMarkAppAnnotation);
    const std::string* snapshot = Find(annotations, kMarkSnapshotAnnotation);
    return label && *label == MarkValue(madeFor.app) && app && *app == WholeKey(madeFor.app) && snapshot &&
           *snapshot == madeFor.snapshot;
}

// "snapshot [s1] of Deployment [web]", or the host's map for a mark of no application.
std::string Described(const std::string& key, const std::string& snapshot) {
    // The key "Deployment/web" with snapshot "s1" gives "snapshot [s1] of Deployment [web]". A key
    // without a slash, such as a label value like "Deployment_web", becomes the kind with an empty
    // name.
    if (key.empty()) return "the host's map, no application's snapshot";
    const auto slash = key.find('/');
    const std::string kind = key.substr(0, slash);
    const std::string name = slash == std::string::npos ? std::string() : key.substr(slash + 1);
    return "snapshot [" + snapshot + "] of " + kind + " [" + name + "]";
}

CYmError MadeForAnother(const RJCodeLocation& location, const k8s_meta_t& meta,
                        const std::map<std::string, std::string>& labels,
                        const std::map<std::string, std::string>& annotations, const k8s_made_for_t* asked,
                        const char* outcome) {
    // The application annotation names the key when present; otherwise the label's value is used,
    // which may be a hash rather than a readable key.
    const std::string* app = Find(annotations, kMarkAppAnnotation);
    const std::string* snapshot = Find(annotations, kMarkSnapshotAnnotation);
    // A label without its annotations names only what its value holds.
    const std::string* label = Find(labels, kMarkLabel);
    const std::string key = app ? *app : label ? *label : std::string();
    const std::string made = Described(key, snapshot ? *snapshot : std::string());
    // A null `asked` comes from MayReplace without a mark to compare, where only an unmarked
    // object could have been accepted.
    const std::string wanted = asked ? Described(WholeKey(asked->app), asked->snapshot) : "an object without a mark";
    return RJErrorUtil::ErrorErrNo(location, 22, "%s [%s] in namespace [%s] was made by a backup for %s, not for %s; %s",
                                   meta.kind.c_str(), meta.name.c_str(), meta.ns.c_str(), made.c_str(),
                                   wanted.c_str(), outcome);
}

// Appends the library's own objects of kind K in `ns` whose names end in `suffix`, with what
// their marks say of `asked`; `what` names the kind's list in the error of a list that fails.
template <typename K>
CYmError TakeOursNamedFor(const std::string& ns, const char* what, const std::string& suffix,
                          const k8s_made_for_t& asked, std::vector<SnapshotObject>& found) {
    // Only objects carrying the admin label are listed. A list that fails is an error, so callers
    // never take a partial answer for the whole.
    auto list = kinds::List<K>(ns, ListOptions::ByLabels(K8S_ADMIN_LABEL));
    if (!list)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot list the %s of namespace [%s]%s", what, ns.c_str(),
                                       RefusalSuffix().c_str());
    for (const auto& item : list->getItems()) {
        auto meta = item ? item->getMetadata() : nullptr;
        if (!meta) continue;
        const std::string& name = meta->getName();
        // A name must be strictly longer than the suffix and end in it. With suffix "-s1",
        // "data-s1" is taken and "-s1" alone is skipped.
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        // The recorded claim is the name without the suffix: "data-s1" gives claim "data".
        found.push_back(SnapshotObject{k8s_meta_t(name, K::name, ns),
                                       MadeForOf(meta->getLabels(), meta->getAnnotations(), asked),
                                       name.substr(0, name.size() - suffix.size())});
    }
    return CYmError::Success();
}

}  // namespace

// The maps are copied, the three mark entries are overwritten, and the copies are written back, so
// other labels and annotations stay as they were.
void Mark(model::ObjectMetaV1& meta, const k8s_made_for_t& madeFor) {
    auto labels = meta.getLabels();
    labels[kMarkLabel] = MarkValue(madeFor.app);
    meta.setLabels(labels);
    auto annotations = meta.getAnnotations();
    annotations[kMarkAppAnnotation] = WholeKey(madeFor.app);
    annotations[kMarkSnapshotAnnotation] = madeFor.snapshot;
    meta.setAnnotations(annotations);
}

// Unmarked means there is no mark label. This needs a non-empty asked application and an exact
// SameMark. Everything else is Other, so an object with the host's empty mark is Other to every
// request.
MadeFor MadeForOf(const std::map<std::string, std::string>& labels,
                  const std::map<std::string, std::string>& annotations, const k8s_made_for_t& asked) {
    if (!Marked(labels)) return MadeFor::Unmarked;
    // No application's snapshot is asked for by the empty mark: the host's map is none of them.
    const bool same = !WholeKey(asked.app).empty() && SameMark(labels, annotations, asked);
    return same ? MadeFor::This : MadeFor::Other;
}

// Both Unmarked and This pass here; only a mark for something else becomes an error carrying
// `outcome`.
CYmError MadeForThis(const k8s_meta_t& meta, const std::map<std::string, std::string>& labels,
                     const std::map<std::string, std::string>& annotations, const k8s_made_for_t& asked,
                     const char* outcome) {
    if (MadeForOf(labels, annotations, asked) != MadeFor::Other) return CYmError::Success();
    return MadeForAnother(RJ_LOCATION, meta, labels, annotations, &asked, outcome);
}

// `found` is cleared first and then filled with pods, then claims, then snapshots, each named
// "<claim>-<snapName>". An error from any list ends the call with that error.
CYmError OursOfSnapshot(const std::string& ns, const std::string& snapName, const k8s_meta_t& app,
                        std::vector<SnapshotObject>& found) {
    found.clear();
    const std::string suffix = "-" + snapName;
    const k8s_made_for_t asked{app, snapName};
    CYmError err = TakeOursNamedFor<kinds::Pod>(ns, "pods", suffix, asked, found);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    err = TakeOursNamedFor<kinds::PersistentVolumeClaim>(ns, "claims", suffix, asked, found);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    std::string version;
    // When no snapshot API version is found, snapshots are skipped and the pods and claims already
    // gathered are returned with success.
    if (kinds::SnapshotVersion(version).IsError()) return CYmError::Success();
    // TakeOursNamedFor runs for each snapshot kind variant that kinds::Variants<VolumeSnapshots>
    // applies.
    return kinds::Variants<kinds::VolumeSnapshots>::Apply([&](auto variant) {
        return TakeOursNamedFor<typename decltype(variant)::type>(ns, "snapshots", suffix, asked, found);
    });
}

// Only an object HolderOf reports as Us is deleted. An absent object or someone else's is left as
// it is with success, so repeating a deletion after it succeeded also succeeds.
CYmError DeleteOurs(const k8s_meta_t& meta) {
    Holder holder = Holder::Nobody;
    CYmError err = HolderOf(meta, holder);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (holder != Holder::Us) return CYmError::Success();
    err = K8sUtils::Delete(meta);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

}  // namespace k8s_ownership
