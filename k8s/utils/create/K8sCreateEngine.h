// The one creation path under the typed creation members, the creation from a saved
// manifest and the deployment of workloads: send a kind's create (or replace) call through
// the creation template of its scope, then do what the kind needs once it is created.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/create/K8sCreateTemplates.h"
#include "k8s/utils/kinds/K8sKinds.h"

namespace k8s_create_detail {

using k8s_kinds::After;
using k8s_kinds::Scope;

// An owned object in a request: the typed members send it naming its owners (their callers
// keep only owners that are there), except where it is left to them (NamesOwner); a restore
// from a manifest sends it owning nothing, since the owner of a restored custom resource is
// pointed at by the replace pass that follows.
enum class Owned { Kept, Dropped };

// The second callable the templates take and never call.
constexpr auto kNoStatus = [] {};

// One create call of descriptor K through the template of its scope; `out` receives the
// created object. `body` is the request model (null for a kind sent as raw text, which `raw` then holds).
template <typename K, typename Body, typename... Raw>
CYmError Send(const k8s_meta_t& meta, std::shared_ptr<typename K::Model>& out, Owned owned, Body& body,
              Raw&&... raw) {
    if constexpr (!std::is_null_pointer_v<Body>) {
        if (body && body->getMetadata()) {
            // Saved finalizers name controllers of the cluster the object came from: carried
            // over, they would hold its deletion here for controllers that may not run.
            body->getMetadata()->unsetFinalizers();
            if (owned == Owned::Dropped) body->getMetadata()->unsetOwnerReferences();
        }
    }
    if constexpr (K::scope == Scope::Namespaced)
        return K8sUtils::CreateNamespaced(meta, K::create, kNoStatus, out, body, std::forward<Raw>(raw)...);
    else if constexpr (K::scope == Scope::OpenShift)
        return K8sUtils::CreateNamespacedOS(meta, K::create, kNoStatus, out, body, std::forward<Raw>(raw)...);
    else
        return K8sUtils::Create(meta, K::create, kNoStatus, out, body, std::forward<Raw>(raw)...);
}

// Whether a namespaced request names an owner: an object of that name that is there is its
// owner's, as it is, and a pod is its owner's to make.
template <typename K, typename Body>
bool NamesOwner(const Body& body) {
    if constexpr (K::scope != Scope::Namespaced || std::is_null_pointer_v<Body>) {
        return false;
    } else {
        return body && body->getMetadata() && !body->getMetadata()->getOwnerReferences().empty();
    }
}

// One replace call of descriptor K, in place of the object named by meta.
template <typename K>
CYmError Replace(const k8s_meta_t& meta, const std::shared_ptr<typename K::Model>& body) {
    std::shared_ptr<typename K::Model> replaced;
    try {
        if constexpr (K::scope == Scope::Cluster)
            replaced = RestCall(K::replace, meta.name, body);
        else
            replaced = RestCall(K::replace, meta.name, meta.ns, body);
    } catch (const std::exception& e) {
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Replace Api failed for %s: %s", meta.name.c_str(), e.what());
    }
    if (!replaced)
        return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, "Replace Api failed for %s%s", meta.name.c_str(),
                                       RefusalSuffix(Hidden(body)).c_str());
    return CYmError::Success();
}

// What the kind needs after a successful create. Only what the create call returned is
// looked at: there is no second read.
template <typename K>
CYmError AfterCreate(const k8s_meta_t& meta, const std::shared_ptr<typename K::Model>& out,
                     const RJCodeLocation& member) {
    if constexpr (K::after == After::PodReady) {
        // Also when nothing was sent because the pod has an owner: its owner makes it, and
        // the wait fails when it does not.
        return K8sUtils::WaitForReady(meta);
    } else if constexpr (K::after == After::ReadyReplicas) {
        if (out && out->getStatus() && out->getStatus()->getReadyReplicas() == 0) return K8sUtils::WaitForReady(meta);
    } else if constexpr (K::after == After::NumberReady) {
        if (out && out->getStatus() && out->getStatus()->getNumberReady() == 0) return K8sUtils::WaitForReady(meta);
    } else if constexpr (K::after == After::AlphaSnapshot) {
        auto status = out ? out->getStatus() : nullptr;
        if (status && status->getReadyToUse() && out->getSpec() && !out->getSpec()->getSnapshotContentName().empty())
            return CYmError::Success();
        if (status && status->getError() && !status->getError()->getMessage().empty()) {
            CYmError failed = CYmError::Success();
            return RJErrorUtil::PushErrNo(failed, member, -1, "current state [%s].",
                                          status->getError()->toJson().serialize().c_str());
        }
        return K8sUtils::WaitForReady(meta);
    }
    return CYmError::Success();
}

// A typed creation: probe meta's object, delete it first when `replace` and the request
// is to be sent (else an existing object is left alone), create, then what the kind needs
// afterwards. `member` is the typed member's location.
template <typename K, typename Body, typename... Raw>
CYmError CreateRequest(const k8s_meta_t& meta, std::shared_ptr<typename K::Model>& out, bool replace,
                       const RJCodeLocation& member, Body& body, Raw&&... raw) {
    bool exists = false;
    CYmError err = K8sUtils::DoesExist(meta, exists, nullptr);
    if (err.IsError()) return err.Push(member);
    if (exists && !replace) return CYmError::Success();
    // What is not sent is not deleted either: the live object stays its owner's, as it is,
    // rather than being gone until (or, if the owner never makes it, for good) it does. Any
    // other owned object that is not there is made naming its owner, which is there: left to
    // an owner that does not make objects of its kind, it would never be. A pod its owner
    // makes is only awaited, so that what answers success is there.
    const bool leftToOwner = NamesOwner<K>(body) && (exists || K::after == After::PodReady);
    if (exists && !leftToOwner) {
        err = K8sUtils::Delete(meta);
        if (err.IsError()) return err.Push(member);
    }
    if (!leftToOwner) {
        err = Send<K>(meta, out, Owned::Kept, body, std::forward<Raw>(raw)...);
        if (err.IsError()) {
            if (K::locateCreateFailure) err.Push(member);
            return err;
        }
    }
    return AfterCreate<K>(meta, out, member);
}

template <typename K>
CYmError CreateTyped(const k8s_meta_t& meta, std::shared_ptr<typename K::Model> in,
                     std::shared_ptr<typename K::Model>& out, bool replace, const RJCodeLocation& member) {
    if (!in) return RJErrorUtil::ErrorErrNo(member, 22, "nothing to create for %s", meta.name.c_str());
    return CreateRequest<K>(meta, out, replace, member, in);
}

}  // namespace k8s_create_detail
