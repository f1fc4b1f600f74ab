// Creation from a saved manifest of a kind the registry has no descriptor of: a custom
// resource ("crd-<definition>") or any other kind the cluster serves, made as the cluster
// serves it.
#include <yaml-cpp/yaml.h>

#include <exception>
#include <memory>
#include <string>

#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/manifests/K8sYamlEmit.h"
#include "k8s/utils/objects/K8sDeleteTemplates.h"
#include "k8s/utils/objects/K8sPacer.h"
#include "k8s/utils/rest/K8sClient.h"
#include "kubeclient/model/Models.h"

namespace model = io::kubernetes::client::model;
namespace kinds = k8s_kinds;

namespace {

// Content type of both create calls: the body goes as YAML text, with a null CRObjectV1 as the
// model.
const char kYaml[] = "application/yaml";

std::string Scalar(const YAML::Node& node) {
    return node.IsDefined() && node.IsScalar() ? node.Scalar() : std::string();
}

// The non-specific tag "!" makes a YAML reader take the scalar as a string, so a name, namespace
// or apiVersion that looks like a number or a boolean (say a name of 123) is sent as text.
YAML::Node StringScalar(const std::string& value) {
    YAML::Node node(value);
    node.SetTag("!");
    return node;
}

// The resource that serves meta's object, and the saved object as it is sent there: under
// meta's name, in meta's namespace where the kind is namespaced, in the version served.
CYmError Prepare(const k8s_meta_t& meta, const std::string& manifest, kinds::ServedKind& served, std::string& body) {
    YAML::Node doc;
    try {
        doc = YAML::Load(manifest);
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "%s [%s] is not valid YAML: %s", meta.kind.c_str(),
                                       meta.name.c_str(), e.what());
    }
    // An empty manifest loads as a null node and is refused here, as is a scalar or a sequence.
    if (!doc.IsMap())
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "%s [%s] is not a YAML mapping", meta.kind.c_str(),
                                       meta.name.c_str());
    // rfind from position 0 matches only at the start, so this is a prefix test. A custom
    // resource's group, version, plural and scope come from its definition as the cluster holds
    // it, not from the manifest's apiVersion.
    if (meta.kind.rfind("crd-", 0) == 0) {
        kinds::CustomResource cr;
        CYmError err = kinds::ReadCustomResource(meta, cr);
        if (err.IsError())
            return RJErrorUtil::PushErrNo(err, RJ_LOCATION, 22, "%s [%s] cannot be made: its definition cannot be read",
                                          meta.kind.c_str(), meta.name.c_str());
        served.group = cr.group;
        served.version = cr.version;
        served.plural = cr.plural;
        served.kind = cr.kind;
        served.namespaced = cr.namespaced;
        served.definition = cr.definition;
    } else {
        // Any other kind must name its apiVersion and the very kind that meta names; the cluster's
        // discovery then says whether and where that kind is served.
        const std::string apiVersion = Scalar(doc["apiVersion"]);
        const std::string kind = Scalar(doc["kind"]);
        if (apiVersion.empty() || kind != meta.kind)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "%s [%s] names no apiVersion, or another kind",
                                           meta.kind.c_str(), meta.name.c_str());
        kinds::Discovery discovery;
        bool isServed = false;
        // err is a failure to ask; isServed false is an answer, which gets its own errno 22
        // message.
        CYmError err = discovery.Find(apiVersion, kind, served, isServed);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (!isServed)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22,
                                           "%s [%s] cannot be made: this cluster does not serve %s in %s",
                                           meta.kind.c_str(), meta.name.c_str(), kind.c_str(), apiVersion.c_str());
    }
    try {
        YAML::Node metadata = doc["metadata"];
        // A missing or null metadata is filled in below; a sequence or scalar there is refused
        // rather than overwritten.
        if (metadata.IsDefined() && !metadata.IsMap() && !metadata.IsNull())
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "%s [%s] has a malformed metadata", meta.kind.c_str(),
                                           meta.name.c_str());
        // The object is always sent under meta's name, whatever the saved manifest named it.
        metadata["name"] = StringScalar(meta.name);
        // A cluster-scoped kind gets no namespace field, so one saved with the object does not
        // reach the server.
        if (served.namespaced)
            metadata["namespace"] = StringScalar(meta.ns);
        else
            metadata.remove("namespace");
        // Saved finalizers name controllers of the cluster it came from, which may not run here.
        metadata.remove("finalizers");
        doc["metadata"] = metadata;
        // The apiVersion is rewritten to the version served: group apps and version v1 give
        // apps/v1, while an empty core group gives just v1.
        doc["apiVersion"] =
            StringScalar(served.group.empty() ? served.version : served.group + "/" + served.version);
        // Otherwise the manifest's kind stays as written; for a kind without the crd- prefix it
        // was already checked equal to meta.kind.
        if (!doc["kind"].IsDefined() || doc["kind"].IsNull()) doc["kind"] = StringScalar(served.kind);
        body = k8s_manifests_detail::Emitted(doc);
    } catch (const std::exception& e) {
        // Covers yaml-cpp exceptions raised while editing the document or emitting it.
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "%s [%s] cannot be written again: %s", meta.kind.c_str(),
                                       meta.name.c_str(), e.what());
    }
    return CYmError::Success();
}

}  // namespace

// Runs the whole preparation, including reading the definition or asking discovery, and drops its
// result, so a manifest is checked against this cluster without anything being made.
CYmError K8sUtils::ReadServedObj(const k8s_meta_t& meta, const std::string& manifest) {
    kinds::ServedKind served;
    std::string body;
    CYmError err = Prepare(meta, manifest, served, body);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    return CYmError::Success();
}

// Prepare first, then look for the object, wait out a deletion in progress, leave one that is
// there, and otherwise create it from the prepared YAML.
CYmError K8sUtils::CreateServedObj(const k8s_meta_t& meta, const std::string& manifest) {
    kinds::ServedKind served;
    std::string body;
    CYmError err = Prepare(meta, manifest, served, body);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // Picks the namespaced or cluster read by the served scope; only the namespaced call is given
    // the namespace.
    const auto read = [&]() {
        return served.namespaced ? RestCall(K8S_CALL(apps_v1_api, readNamespacedCRObject), meta.name, meta.ns,
                                            served.group, served.version, served.plural)
                                 : RestCall(K8S_CALL(apps_v1_api, readClusterCRObject), meta.name, served.group,
                                            served.version, served.plural);
    };
    // Whether it is there, a look refused asked again within the call; one being deleted (its
    // finalizers at work) is waited for, so that what takes its place is made, not left to go.
    std::shared_ptr<model::CRObjectV1> live;
    bool going = false;
    const auto look = [&]() {
        try {
            live = read();
        } catch (const std::exception& e) {
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "%s [%s] not looked for: %s", served.kind.c_str(),
                                           meta.name.c_str(), e.what());
        }
        // A null result with status 404 means not there: live stays null and the look succeeds.
        // Any other null result is an error that carries the server's refusal.
        if (!live && LastStatus() != 404)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "cannot tell whether %s [%s] in namespace [%s] is there%s",
                                           served.kind.c_str(), meta.name.c_str(), meta.ns.c_str(),
                                           RefusalSuffix().c_str());
        // A deletionTimestamp in the live metadata means the object is being deleted; each look
        // sets going anew.
        const web::json::value metadata = live ? live->getField("metadata") : web::json::value();
        going = metadata.is_object() && metadata.has_field("deletionTimestamp");
        return CYmError::Success();
    };
    err = k8s_wait::UntilDone(__FILE__, __LINE__, look);
    if (err.IsError()) return err.Push(RJ_LOCATION);
    // The budget is kNamespacedBudget seconds turned into milliseconds; looking stops once a look
    // fails or the object is gone.
    if (going) {
        k8s_wait::Pacer pacer(uint64_t(k8s_delete_detail::kNamespacedBudget) * 1000, k8s_delete_detail::kPauseMs,
                              __FILE__, __LINE__);
        k8s_wait::LookUntilSettled(pacer, [&](bool) {
            err = look();
            return err.IsError() || !live;
        });
        if (err.IsError()) return err.Push(RJ_LOCATION);
        // Still there after the whole budget, so a create would meet the object that is going;
        // gone within it falls through with live null.
        if (live)
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1,
                                           "%s [%s] in namespace [%s] is being deleted and is still there after %d s: "
                                           "it cannot be made again",
                                           served.kind.c_str(), meta.name.c_str(), meta.ns.c_str(),
                                           k8s_delete_detail::kNamespacedBudget);
    }
    // One that is there (made by an earlier attempt of the same deploy) is left as it is.
    if (live) return CYmError::Success();
    std::shared_ptr<model::CRObjectV1> created;
    try {
        // The prepared body is the whole request; its namespace field already matches meta.ns
        // because Prepare wrote it.
        created = served.namespaced
                      ? RestCall(K8S_CALL(apps_v1_api, createNamespacedCRObject), meta.ns, served.plural,
                                 served.group, served.version, std::shared_ptr<model::CRObjectV1>(),
                                 std::string(kYaml), body)
                      : RestCall(K8S_CALL(apps_v1_api, createClusterCRObject), served.plural, served.group,
                                 served.version, std::shared_ptr<model::CRObjectV1>(), std::string(kYaml), body);
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Create Api failed for %s [%s]: %s", served.kind.c_str(),
                                       meta.name.c_str(), e.what());
    }
    // A null result without an exception is the server refusing the create; RefusalSuffix appends
    // the reason it gave.
    if (!created)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22, "create api failed for %s [%s] in namespace [%s]%s",
                                       served.kind.c_str(), meta.name.c_str(), meta.ns.c_str(),
                                       RefusalSuffix().c_str());
    return CYmError::Success();
}
