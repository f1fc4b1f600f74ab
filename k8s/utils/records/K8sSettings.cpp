// The settings the host may set, with their defaults, and the kind tables.
#include "k8s/utils/K8sUtils.h"

// The host may overwrite each of these before use; a zero or empty value is stored unchanged, with
// no check made here.
int k8s_config_t::snap_wait_time = 5;
int k8s_config_t::pod_wait_time = 5;
// When true, GetK8sItemsMeta reports an object labelled app.kubernetes.io/managed-by=Helm that
// also has an app.kubernetes.io/instance label as a HelmChart named by that instance, not under
// its own kind and name.
bool k8s_config_t::helm_chart_backup = true;
// These strings start out empty until the host sets them.
std::string k8s_config_t::image_registry;
std::string k8s_config_t::image_secret;
bool k8s_config_t::use_app_registry = false;
bool k8s_config_t::use_input_registry = false;
std::string k8s_config_t::tmp_dir;
std::string k8s_config_t::auth_user;
int k8s_config_t::idle_timeout = 600;  // 10 minutes, the client layer's kDefaultIdleLimit

const std::vector<std::string> K8sUtils::K8sConfigTypes = {
    "CustomResourceDefinition", "ConfigMap",   "Secret",       "ServiceAccount",
    "Role",                     "RoleBinding", "ClusterRole",  "ClusterRoleBinding",
    "MutatingWebhookConfiguration",
    "NetworkPolicy",            "Service",     "Ingress",      "Route",
    "StatefulSet",              "Deployment",  "DeploymentConfig",
    "DaemonSet",                "Pod"};

// These five kinds also end K8sConfigTypes, in this same order.
const std::vector<std::string> K8sUtils::K8sAppTypes = {"StatefulSet", "Deployment", "DeploymentConfig",
                                                        "DaemonSet", "Pod"};
