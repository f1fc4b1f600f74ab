// The library's own objects told apart from anything else of the same name.

#include "k8s/K8sOwnership.h"

#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "kubeclient/model/ModelBase.h"

namespace model = io::kubernetes::client::model;
using k8s_objects_detail::Presence;

namespace k8s_ownership {

namespace {

web::json::value MetadataOf(const model::ModelBase& object) { return object.getField("metadata"); }

}  // namespace

std::map<std::string, std::string> LabelsOf(const model::ModelBase& object) {
    std::map<std::string, std::string> labels;
    const web::json::value meta = MetadataOf(object);
    if (!meta.is_object() || !meta.has_field("labels") || !meta.at("labels").is_object()) return labels;
    for (const auto& label : meta.at("labels").as_object())
        labels[label.first] = label.second.is_string() ? label.second.as_string() : label.second.serialize();
    return labels;
}

std::string UidOf(const model::ModelBase& object) {
    const web::json::value meta = MetadataOf(object);
    if (!meta.is_object() || !meta.has_field("uid") || !meta.at("uid").is_string()) return std::string();
    return meta.at("uid").as_string();
}

CYmError Look(const k8s_meta_t& meta, bool& present, std::shared_ptr<model::ModelBase>& found) {
    Presence presence = Presence::NotProbed;
    CYmError err = k8s_objects_detail::Probe(meta, presence, &found);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    if (presence == Presence::Unknown || presence == Presence::NotProbed)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot tell whether %s [%s] exists in namespace [%s]",
                                       meta.kind.c_str(), meta.name.c_str(), meta.ns.c_str());
    present = presence == Presence::Present;
    return CYmError::Success();
}

CYmError MayReplace(const k8s_meta_t& meta, bool own) {
    bool present = false;
    std::shared_ptr<model::ModelBase> found;
    CYmError err = Look(meta, present, found);
    if (err.IsError()) return err;
    if (!present || own || (found && IsOurs(LabelsOf(*found)))) return CYmError::Success();
    return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22,
                                   "%s [%s] in namespace [%s] exists and was not made by a backup; left as it is",
                                   meta.kind.c_str(), meta.name.c_str(), meta.ns.c_str());
}

CYmError HolderOf(const k8s_meta_t& meta, Holder& holder, std::string* uid) {
    bool present = false;
    std::shared_ptr<model::ModelBase> found;
    CYmError err = Look(meta, present, found);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    holder = !present ? Holder::Nobody : (found && IsOurs(LabelsOf(*found))) ? Holder::Us : Holder::Other;
    if (uid) *uid = present && found ? UidOf(*found) : std::string();
    return CYmError::Success();
}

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
