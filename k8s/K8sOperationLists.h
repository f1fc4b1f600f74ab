// The lists one operation reads. Opening a Helm release loads every workload of the release
// into one application, and a discovery of custom-resource applications tests every custom
// resource of a namespace against its workloads: asked for each, the namespace's whole lists
// would be read again and again (hundreds of requests for what a few give). Each list is
// asked of the server once, at its first use, and shared by everything the operation does
// after it; the lists go with the operation, so the next one reads the cluster afresh.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>

#include "host/RJError.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/rest/K8sListHelpers.h"
#include "k8s/utils/rest/K8sListOptions.h"

class K8sOperationLists {
public:
    // The whole list of kind K in `ns` (a cluster-wide kind: ""). Empty when the request
    // failed; a failure is not kept, so a later use asks again.
    template <typename K>
    std::shared_ptr<typename K::ListModel> List(const std::string& ns) {
        return Kept<typename K::ListModel>(std::string(typeid(K).name()) + "\n" + ns,
                                           [&ns] { return k8s_kinds::List<K>(ns, ListOptions()); });
    }

    // What `fetch` (returning a shared pointer to T) gave under `key`, fetched at the first
    // call; an empty result is not kept.
    template <typename T, typename Fetch>
    std::shared_ptr<T> Kept(const std::string& key, Fetch fetch) {
        auto found = m_kept.find(key);
        if (found != m_kept.end()) return std::static_pointer_cast<T>(found->second);
        std::shared_ptr<T> fetched = fetch();
        if (fetched) m_kept[key] = fetched;
        return fetched;
    }

    // Whether the cluster serves the API group, asked once; a look-up that fails is an error
    // (k8s_kinds::GroupServed) and is not kept, so a later use asks again.
    CYmError GroupServed(const std::string& group, bool& served) {
        auto found = m_groups.find(group);
        if (found != m_groups.end()) {
            served = found->second;
            return CYmError::Success();
        }
        CYmError err = k8s_kinds::GroupServed(group, served);
        if (err.IsError()) return err;
        m_groups[group] = served;
        return CYmError::Success();
    }
    // The same where a look-up that fails may read as no.
    bool GroupServed(const std::string& group) {
        bool served = false;
        return !GroupServed(group, served).IsError() && served;
    }

    // Workloads of `kind` in `ns` are looked up in the kind's whole list instead of being
    // asked for by name: worth it once the operation loads more than one of them.
    void ShareWorkloads(const std::string& kind, const std::string& ns) { m_shared.insert({kind, ns}); }
    bool SharesWorkloads(const std::string& kind, const std::string& ns) const {
        return m_shared.count({kind, ns}) > 0;
    }

private:
    std::map<std::string, std::shared_ptr<void>> m_kept;
    std::map<std::string, bool> m_groups;
    std::set<std::pair<std::string, std::string>> m_shared;
};

// "the Deployment list of namespace [shop]"; `ns` empty: "the Deployment list of all namespaces".
inline std::string ListName(const std::string& kind, const std::string& ns) {
    return "the " + kind + " list of " + (ns.empty() ? std::string("all namespaces") : "namespace [" + ns + "]");
}

// A list that discovery needed and did not get, named, with what the server answered: a
// discovery that went on without it would report what it found as all there is.
inline CYmError ListFailed(const RJCodeLocation& location, const std::string& list) {
    return RJErrorUtil::ErrorErrNo(location, -1, "api failed: %s%s", list.c_str(), RefusalSuffix().c_str());
}

// Gives `slot` lists of their own for the scope's life, unless an enclosing operation's are
// there already: then the inner one shares them and leaves them in place.
class K8sOperationScope {
public:
    explicit K8sOperationScope(std::shared_ptr<K8sOperationLists>& slot) : m_slot(slot), m_owner(!slot) {
        if (m_owner) m_slot = std::make_shared<K8sOperationLists>();
    }
    ~K8sOperationScope() {
        if (m_owner) m_slot.reset();
    }
    K8sOperationScope(const K8sOperationScope&) = delete;
    K8sOperationScope& operator=(const K8sOperationScope&) = delete;

    K8sOperationLists& Lists() const { return *m_slot; }

private:
    std::shared_ptr<K8sOperationLists>& m_slot;
    const bool m_owner;
};
