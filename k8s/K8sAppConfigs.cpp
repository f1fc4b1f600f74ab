// The objects an application's pods need besides their claims, so that an export carries
// them: the service account with its roles, ConfigMaps and Secrets (the account's pull
// secrets among them), a network policy, and the Services with the Ingresses (and their
// certificates) and Routes that lead to them.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "host/RJError.h"
#include "k8s/K8sApp.h"
#include "k8s/K8sOperationLists.h"
#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sIngress.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/rest/K8sClient.h"
#include "k8s/utils/rest/K8sListHelpers.h"
#include "k8s/utils/rest/K8sListOptions.h"
#include "kubeclient/model/Models.h"

namespace model = io::kubernetes::client::model;
namespace kinds = k8s_kinds;

namespace {

const char kApiFailed[] = "Api failed";

CYmError ApiFailed(const RJCodeLocation& location) { return RJErrorUtil::ErrorErrNo(location, -1, kApiFailed); }

// ---- Roles ----

// What a binding of the account brings along, by the binding's kind and its roleRef kind.
struct Grant {
    const char* binding;
    const char* roleRef;  // null: whatever the roleRef says
    const char* role;     // the kind looked up, and added
    const char* missing;
};
const Grant kGrants[] = {
    {"RoleBinding", "Role", "Role", "role %s not be found"},
    {"RoleBinding", "ClusterRole", "ClusterRole", "cluster role %s not be found"},
    {"ClusterRoleBinding", nullptr, "ClusterRole", "role %s not be found"},
};

const Grant* GrantOf(const std::string& binding, const std::string& roleRef) {
    for (const auto& grant : kGrants)
        if (binding == grant.binding && (!grant.roleRef || roleRef == grant.roleRef)) return &grant;
    return nullptr;
}

struct Roles {
    std::shared_ptr<model::RoleListV1> roles;
    std::shared_ptr<model::ClusterRoleListV1> clusterRoles;

    // Adds the role of that kind and name; false when the cluster has none.
    bool Add(const std::string& kind, const std::string& name, std::vector<k8s_meta_t>& out) const {
        if (kind == kinds::Role::name) {
            auto found = FindK8sItem(roles, name);
            if (found) AddK8sItem(found, kind, out);
            return found != nullptr;
        }
        auto found = FindK8sItem(clusterRoles, name);
        if (found) AddK8sItem(found, kind, out);
        return found != nullptr;
    }
};

// Whether the binding grants to the application's own account: a subject of a RoleBinding
// without a namespace is one of the binding's namespace. An account of the same name
// elsewhere is another account, and its grants must not travel with this application.
template <typename Binding>
bool NamesAccount(Binding& binding, const std::string& bindingKind, const std::string& account,
                  const std::string& ns) {
    auto meta = binding.getMetadata();
    const std::string implied = bindingKind == kinds::RoleBinding::name && meta ? meta->getNamespace() : std::string();
    for (const auto& subject : binding.getSubjects()) {
        if (!subject || subject->getKind() != "ServiceAccount" || subject->getName() != account) continue;
        const std::string subjectNs = subject->getNamespace().empty() ? implied : subject->getNamespace();
        if (subjectNs == ns) return true;
    }
    return false;
}

// A grant whose role is gone fails the load, or, where `roleMayBeGone`, travels as it is
// with the role named in the log: the binding grants nothing until the role is there again.
template <typename ListPtr>
CYmError AddBindings(const ListPtr& bindings, const std::string& kind, const std::string& account,
                     const std::string& ns, const Roles& roles, bool roleMayBeGone, std::vector<k8s_meta_t>& out) {
    for (const auto& binding : bindings->getItems()) {
        if (!binding || !NamesAccount(*binding, kind, account, ns)) continue;
        auto roleRef = binding->getRoleRef();
        const std::string refKind = roleRef ? roleRef->getKind() : std::string();
        const std::string refName = roleRef ? roleRef->getName() : std::string();
        if (const Grant* grant = GrantOf(kind, refKind)) {
            if (!roles.Add(grant->role, refName, out)) {
                if (!roleMayBeGone) return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, grant->missing, refName.c_str());
                auto meta = binding->getMetadata();
                k8sclient_detail::Log(__PRETTY_FUNCTION__, __LINE__,
                                      "%s [%s] grants account [%s] of namespace [%s] the %s [%s], which is not there: "
                                      "it travels without it",
                                      kind.c_str(), meta ? meta->getName().c_str() : "", account.c_str(), ns.c_str(),
                                      grant->role, refName.c_str());
            }
        }
        AddK8sItem(binding, kind, out);
    }
    return CYmError::Success();
}

// ---- ConfigMaps and Secrets the pod spec names ----

struct Reference {
    std::string name;
    bool optional;
};

// What the references are read from: the pod spec, and the account the pods run as where
// it was read (its pull secrets are the pods' too).
struct Referrer {
    model::PodSpecV1& spec;
    model::ServiceAccountV1* account;
};

// The namespace's "default" account as read; null when it is not there.
struct DefaultAccount {
    std::shared_ptr<model::ServiceAccountV1> account;
};

// Init containers read their environment as the others do, after them in pod-spec order.
template <typename Visit>
void EachContainer(model::PodSpecV1& spec, Visit&& visit) {
    for (auto* containers : {&spec.getContainers(), &spec.getInitContainers()})
        for (const auto& container : *containers)
            if (container) visit(*container);
}

// The `source` ("configMap" or "secret") of each source of a projected volume, judged one
// by one: whatever else the volume projects, its ConfigMaps and Secrets are the pods'. A
// token it projects is made anew by the cluster for the restored pod, and is no object;
// the volume admission adds to every pod (token, the cluster's CA bundles, the namespace)
// thus brings nothing.
void ProjectedSources(const model::VolumeV1& volume, const char* source, std::vector<Reference>& refs) {
    const web::json::value projected = volume.getProjected();
    if (!projected.is_object() || !projected.has_field("sources") || !projected.at("sources").is_array()) return;
    for (const auto& entry : projected.at("sources").as_array()) {
        if (!entry.is_object() || !entry.has_field(source) || !entry.at(source).is_object()) continue;
        const web::json::value& ref = entry.at(source);
        const web::json::value name = ref.has_field("name") ? ref.at("name") : web::json::value();
        const web::json::value optional = ref.has_field("optional") ? ref.at("optional") : web::json::value();
        refs.push_back({name.is_string() ? name.as_string() : std::string(),
                        optional.is_boolean() ? optional.as_bool() : optional.is_string() && optional.as_string() == "true"});
    }
}

void ConfigMapVolumes(const Referrer& referrer, std::vector<Reference>& refs) {
    model::PodSpecV1& spec = referrer.spec;
    for (const auto& volume : spec.getVolumes()) {
        if (!volume) continue;
        if (auto source = volume->getConfigMap()) refs.push_back({source->getName(), source->getOptional()});
        ProjectedSources(*volume, "configMap", refs);
    }
}

void ConfigMapContainers(const Referrer& referrer, std::vector<Reference>& refs) {
    model::PodSpecV1& spec = referrer.spec;
    EachContainer(spec, [&](model::ContainerV1& container) {
        for (const auto& from : container.getEnvFrom())
            if (auto source = from ? from->getConfigMapRef() : nullptr)
                refs.push_back({source->getName(), source->getOptional()});
        for (const auto& env : container.getEnv()) {
            auto valueFrom = env ? env->getValueFrom() : nullptr;
            if (auto key = valueFrom ? valueFrom->getConfigMapKeyRef() : nullptr)
                refs.push_back({key->getName(), key->getOptional()});
        }
    });
}

void SecretVolumes(const Referrer& referrer, std::vector<Reference>& refs) {
    model::PodSpecV1& spec = referrer.spec;
    for (const auto& volume : spec.getVolumes()) {
        if (!volume) continue;
        if (auto source = volume->getSecret()) refs.push_back({source->getSecretName(), source->getOptional()});
        ProjectedSources(*volume, "secret", refs);
    }
}

void SecretContainers(const Referrer& referrer, std::vector<Reference>& refs) {
    model::PodSpecV1& spec = referrer.spec;
    EachContainer(spec, [&](model::ContainerV1& container) {
        for (const auto& env : container.getEnv()) {
            auto valueFrom = env ? env->getValueFrom() : nullptr;
            if (auto key = valueFrom ? valueFrom->getSecretKeyRef() : nullptr)
                refs.push_back({key->getName(), key->getOptional()});
        }
        for (const auto& from : container.getEnvFrom())
            if (auto source = from ? from->getSecretRef() : nullptr)
                refs.push_back({source->getName(), source->getOptional()});
    });
}

// The kubelet pulls without a pull secret that is not there: one missing is passed over.
void PullSecrets(const Referrer& referrer, std::vector<Reference>& refs) {
    for (const auto& pull : referrer.spec.getImagePullSecrets())
        if (pull) refs.push_back({pull->getName(), true});
}

// The pull secrets of the pods' account: admission gives them to every pod that names none
// of its own.
void AccountPullSecrets(const Referrer& referrer, std::vector<Reference>& refs) {
    if (!referrer.account) return;
    for (const auto& pull : referrer.account->getImagePullSecrets())
        if (pull) refs.push_back({pull->getName(), true});
}

const char kTokenType[] = "kubernetes.io/service-account-token";

bool IsToken(const model::SecretV1& secret) { return secret.getType() == kTokenType; }

// What of the Secrets a pass finds is the cluster's, and stays out of the gathering.
enum class LeftOut {
    // Nothing: every Secret the pods read through their environment is the application's.
    None,
    // A mounted account token: the cluster makes one for the restored account.
    Tokens,
    // What the cluster made for an account (K8sApp::IsMadeForAnAccount), the pull secret
    // OpenShift makes for every account among them: the target's cluster makes its own.
    MadeForAnAccount,
};

// One pass over the pod spec's references of one kind.
struct ReferencePass {
    const char* kind;
    void (*collect)(const Referrer&, std::vector<Reference>&);
    LeftOut leftOut;
    const char* missing;
};
const ReferencePass kReferencePasses[] = {
    {"ConfigMap", &ConfigMapVolumes, LeftOut::None, "configmap %s not be found"},
    {"ConfigMap", &ConfigMapContainers, LeftOut::None, "configmap %s not be found"},
    {"Secret", &SecretVolumes, LeftOut::Tokens, "secret %s not be found"},
    {"Secret", &SecretContainers, LeftOut::None, "secret %s not be found"},
    {"Secret", &PullSecrets, LeftOut::MadeForAnAccount, "secret %s not be found"},
    {"Secret", &AccountPullSecrets, LeftOut::MadeForAnAccount, "secret %s not be found"},
};

template <typename Item>
bool IsLeftOut(LeftOut leftOut, Item& item) {
    if constexpr (std::is_same_v<Item, model::SecretV1>) {
        if (leftOut == LeftOut::Tokens) return IsToken(item);
        if (leftOut == LeftOut::MadeForAnAccount) return K8sApp::IsMadeForAnAccount(item);
    }
    return false;
}

template <typename ListPtr>
CYmError AddReferences(const ListPtr& list, const ReferencePass& pass, const Referrer& referrer,
                       std::vector<k8s_meta_t>& out) {
    std::vector<Reference> refs;
    pass.collect(referrer, refs);
    for (const auto& ref : refs) {
        if (K8sApp::IsClustersOwn(pass.kind, ref.name)) continue;
        auto found = FindK8sItem(list, ref.name);
        if (!found) {
            if (ref.optional) continue;
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, -1, pass.missing, ref.name.c_str());
        }
        if (IsLeftOut(pass.leftOut, *found)) continue;
        AddK8sItem(found, pass.kind, out);
    }
    return CYmError::Success();
}

// ---- Selection by labels ----

// Every entry of `selector` is among `labels` with the same value.
bool Selects(const std::map<std::string, std::string>& selector, const std::map<std::string, std::string>& labels) {
    for (const auto& entry : selector) {
        auto label = labels.find(entry.first);
        if (label == labels.end() || label->second != entry.second) return false;
    }
    return true;
}

// ---- Ingresses ----

// The namespace's Ingresses in the v1 shape, read through networking.k8s.io/v1 where the
// cluster serves it (every cluster since 1.22 serves only that one), else v1beta1.
// `present` is false when there are none to look at.
struct Ingresses {
    std::vector<std::shared_ptr<model::IngressV1>> items;
    bool present = false;
};

// Empty when the namespace's Ingresses cannot be read.
std::shared_ptr<Ingresses> ListIngresses(const std::string& ns) {
    auto out = std::make_shared<Ingresses>();
    if (kinds::IngressV1Served()) {
        auto list = kinds::List<kinds::Ingress>(ns, ListOptions());
        if (!list) return nullptr;
        for (const auto& item : list->getItems())
            if (item) out->items.push_back(item);
        out->present = true;
        return out;
    }
    const bool served = IsK8sTypeExist("Ingress", K8S_CALL(networking_v1beta1_api, getAPIResources));
    auto list = kinds::List<kinds::IngressBeta>(ns, ListOptions());
    if (!list) return served ? nullptr : out;
    for (const auto& item : list->getItems())
        if (auto shaped = k8s_ingress::Reshape<model::IngressV1>(item, true)) out->items.push_back(shaped);
    out->present = true;
    return out;
}

bool LeadsTo(model::IngressV1& ingress, const std::string& service) {
    auto spec = ingress.getSpec();
    if (!spec) return false;
    for (const auto& rule : spec->getRules()) {
        auto http = rule ? rule->getHttp() : nullptr;
        if (!http || !http->pathsIsSet()) continue;
        for (const auto& path : http->getPaths()) {
            auto backend = path ? path->getBackend() : nullptr;
            auto target = backend ? backend->getService() : nullptr;
            if (target && target->getName() == service) return true;
        }
    }
    return false;
}

// The certificates an Ingress serves. An ingress controller serves its default certificate
// in place of one that is not there: one missing is passed over.
template <typename ListPtr>
void AddCertificates(model::IngressV1& ingress, const ListPtr& secrets, std::vector<k8s_meta_t>& out) {
    auto spec = ingress.getSpec();
    if (!spec) return;
    for (const auto& tls : spec->getTls())
        if (auto found = tls && !tls->getSecretName().empty() ? FindK8sItem(secrets, tls->getSecretName()) : nullptr)
            AddK8sItem(found, kinds::Secret::name, out);
}

bool RoutesTo(model::RouteV1OpenShift& route, const std::string& service) {
    auto spec = route.getSpec();
    auto to = spec ? spec->getTo() : nullptr;
    return to && to->getKind() == "Service" && to->getName() == service;
}

}  // namespace

// The cluster publishes its CA bundle in every namespace, and OpenShift its service CA
// bundle beside it, and keeps each as it publishes it: carried along, their restore would
// write the source's over the target's own.
bool K8sApp::IsClustersOwn(const std::string& kind, const std::string& name) {
    return kind == kinds::ConfigMap::name && (name == "kube-root-ca.crt" || name == "openshift-service-ca.crt");
}

bool K8sApp::IsMadeForAnAccount(const model::SecretV1& secret) {
    if (IsToken(secret)) return false;
    auto metadata = secret.getMetadata();
    if (!metadata) return false;
    const auto& annotations = metadata->getAnnotations();
    for (const char* account :
         {"kubernetes.io/service-account.name", "openshift.io/internal-registry-auth-token.service-account"})
        if (annotations.count(account)) return true;
    return false;
}

std::set<std::string> K8sApp::SecretsNamedBy(model::PodSpecV1& spec) {
    const Referrer referrer{spec, nullptr};
    std::vector<Reference> refs;
    for (const auto& pass : kReferencePasses)
        if (std::string(pass.kind) == kinds::Secret::name) pass.collect(referrer, refs);
    std::set<std::string> named;
    for (const auto& ref : refs) named.insert(ref.name);
    return named;
}

CYmError K8sApp::LoadConfigs() {
    k8s_app_t& info = *m_info;
    std::vector<k8s_meta_t>& out = info.resources;
    const std::string ns = info.meta.ns;
    const std::map<std::string, std::string> labels = info.meta.labels;
    model::PodSpecV1* spec = m_podTemplate.get();
    K8sOperationScope scope(m_lists);
    K8sOperationLists& lists = scope.Lists();

    // Worker pods pull from where the application's own images come from.
    if (k8s_config_t::use_app_registry && spec) {
        auto& containers = spec->getContainers();
        if (!containers.empty() && containers.front()) {
            const std::string image = containers.front()->getImage();
            const auto slash = image.find('/');
            if (slash != std::string::npos) info.image_registry = image.substr(0, slash);
        }
        auto& pullSecrets = spec->getImagePullSecrets();
        if (!pullSecrets.empty() && pullSecrets.front()) info.image_secret = pullSecrets.front()->getName();
    }

    auto configMaps = lists.List<kinds::ConfigMap>(ns);
    if (!configMaps) return ApiFailed(RJ_LOCATION);
    auto secrets = lists.List<kinds::Secret>(ns);
    if (!secrets) return ApiFailed(RJ_LOCATION);

    // The "default" account exists in every namespace and is granted nothing of the
    // application's own; it is read for its pull secrets alone, and has no entry. It is read
    // by name, as a named account is (a role that may read accounts need not list them): a
    // 404 is an account that is not there, any other refusal fails the load.
    const std::string account = spec ? spec->getServiceAccountName() : std::string();
    model::ServiceAccountV1* podsAccount = nullptr;
    if (spec && (account.empty() || account == "default")) {
        auto read = lists.Kept<DefaultAccount>("default ServiceAccount\n" + ns, [&ns] {
            auto found = kinds::Read<kinds::ServiceAccount>(k8s_meta_t("default", kinds::ServiceAccount::name, ns));
            if (!found && LastStatus() != 404) return std::shared_ptr<DefaultAccount>();
            return std::make_shared<DefaultAccount>(DefaultAccount{found});
        });
        if (!read) return ApiFailed(RJ_LOCATION);
        podsAccount = read->account.get();
    } else if (!account.empty()) {
        const k8s_meta_t accountMeta(account, kinds::ServiceAccount::name, ns);
        auto serviceAccount = lists.Kept<kinds::ServiceAccount::Model>(
            "ServiceAccount\n" + ns + "\n" + account, [&] { return kinds::Read<kinds::ServiceAccount>(accountMeta); });
        if (!serviceAccount) return ApiFailed(RJ_LOCATION);
        AddK8sItem(serviceAccount, serviceAccount->getKind(), out);
        podsAccount = serviceAccount.get();

        auto roleBindings = lists.List<kinds::RoleBinding>(ns);
        if (!roleBindings) return ApiFailed(RJ_LOCATION);
        Roles roles;
        roles.roles = lists.List<kinds::Role>(ns);
        if (!roles.roles) return ApiFailed(RJ_LOCATION);
        auto clusterRoleBindings = lists.List<kinds::ClusterRoleBinding>("");
        if (!clusterRoleBindings) return ApiFailed(RJ_LOCATION);
        roles.clusterRoles = lists.List<kinds::ClusterRole>("");
        if (!roles.clusterRoles) return ApiFailed(RJ_LOCATION);

        CYmError err = AddBindings(roleBindings, kinds::RoleBinding::name, account, ns, roles, m_loadingRelease, out);
        if (err.IsError()) return err;
        err = AddBindings(clusterRoleBindings, kinds::ClusterRoleBinding::name, account, ns, roles, m_loadingRelease,
                          out);
        if (err.IsError()) return err;
    }

    auto policies = lists.List<kinds::NetworkPolicy>(ns);
    if (!policies) return ApiFailed(RJ_LOCATION);
    auto services = lists.List<kinds::Service>(ns);
    if (!services) return ApiFailed(RJ_LOCATION);
    auto ingresses = lists.Kept<Ingresses>("Ingresses\n" + ns, [&ns] { return ListIngresses(ns); });
    if (!ingresses) return ApiFailed(RJ_LOCATION);
    std::shared_ptr<model::RouteListV1OpenShift> routes;
    if (lists.GroupServed("apps.openshift.io")) {
        routes = lists.List<kinds::Route>(ns);
        if (!routes) return ApiFailed(RJ_LOCATION);
    }

    CYmError err;
    if (spec) {
        const Referrer referrer{*spec, podsAccount};
        for (const auto& pass : kReferencePasses) {
            err = std::string(pass.kind) == kinds::ConfigMap::name ? AddReferences(configMaps, pass, referrer, out)
                                                                   : AddReferences(secrets, pass, referrer, out);
            if (err.IsError()) return err;
        }
    }

    // One policy: the first that selects the pods.
    for (const auto& policy : policies->getItems()) {
        auto policySpec = policy ? policy->getSpec() : nullptr;
        auto selector = policySpec ? policySpec->getPodSelector() : nullptr;
        if (!policy || (selector && !Selects(selector->getMatchLabels(), labels))) continue;
        AddK8sItem(policy, kinds::NetworkPolicy::name, out);
        break;
    }

    for (const auto& service : services->getItems()) {
        auto serviceSpec = service ? service->getSpec() : nullptr;
        auto serviceMeta = service ? service->getMetadata() : nullptr;
        if (!serviceSpec || !serviceMeta) continue;
        const auto& selector = serviceSpec->getSelector();
        if (selector.empty() || !Selects(selector, labels)) continue;
        const std::string name = serviceMeta->getName();
        AddK8sItem(service, kinds::Service::name, out);
        if (ingresses->present)
            for (const auto& ingress : ingresses->items)
                if (LeadsTo(*ingress, name)) {
                    AddK8sItem(ingress, kinds::Ingress::name, out);
                    AddCertificates(*ingress, secrets, out);
                }
        if (routes) {
            for (const auto& route : routes->getItems()) {
                if (route && RoutesTo(*route, name)) {
                    AddK8sItem(route, kinds::Route::name, out);
                    break;
                }
            }
        }
    }
    return CYmError::Success();
}
