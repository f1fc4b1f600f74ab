/*
 * Checks the plain Kubernetes record types and settings without a cluster. It covers each record's
 * defaults and constructor argument order, that copies of nested records are independent, and the
 * static settings' load-time values. It also pins the fixed order of the kind tables and how
 * IsOurs recognises the library's own objects by a label key.
 */
#include <gtest/gtest.h>

#include "k8s/utils/K8sUtils.h"

TEST(Records, ThreeStringConstructorTakesNameKindNamespace) {
    // Arguments go name, kind, namespace; every other field keeps its default: an empty uid, no
    // labels and running 0.
    k8s_meta_t m("web", "Deployment", "shop");
    EXPECT_EQ(m.kind, "Deployment");
    EXPECT_EQ(m.name, "web");
    EXPECT_EQ(m.ns, "shop");
    EXPECT_EQ(m.uid, "");
    EXPECT_TRUE(m.labels.empty());
    EXPECT_EQ(m.running, 0);
}

TEST(Records, Defaults) {
    // A default claim already carries its kind and the Filesystem volume mode, so a record given
    // only a name still names the right kind.
    k8s_pvc_t pvc;
    EXPECT_EQ(pvc.meta.kind, "PersistentVolumeClaim");
    EXPECT_EQ(pvc.meta.name, "");
    EXPECT_EQ(pvc.volume_mode, "Filesystem");
    EXPECT_EQ(pvc.size, 0u);
    EXPECT_FALSE(pvc.storage.csi);
    EXPECT_EQ(pvc.storage.snapshot_class, "");

    // A volume starts unbound, with automatic mount type and no exec context; its nested claim has
    // the same defaults as a standalone one.
    k8s_vol_t vol;
    EXPECT_EQ(vol.mount_type, K8S_VOL_MOUNT_AUTO);
    EXPECT_FALSE(vol.bound);
    EXPECT_EQ(vol.exec, nullptr);
    EXPECT_EQ(vol.pvc.meta.kind, "PersistentVolumeClaim");

    k8s_app_t app;
    EXPECT_FALSE(app.block_mode);
    EXPECT_TRUE(app.volumes.empty() && app.resources.empty());

    k8s_exec_ctx_t ctx;
    EXPECT_TRUE(ctx.ns.empty() && ctx.pod.empty() && ctx.container.empty());

    // Pins the enum values and both delimiter characters, so a change to any of them fails here.
    EXPECT_EQ(K8S_VOL_MOUNT_FS, 1);
    EXPECT_EQ(K8S_VOL_MOUNT_BLOCK, 2);
    EXPECT_EQ(K8S_DELIM, '\x60');
    EXPECT_EQ(K8S_APP_DELIM, ':');
}

TEST(Records, CopiesShareNothing) {
    k8s_app_t app;
    app.meta = k8s_meta_t("web", "Deployment", "shop");
    app.volumes.push_back(k8s_pvc_t());
    app.resources.push_back(app.meta);
    // Each change below touches only the copy, so the original must still show one volume with an
    // empty name, one resource and no labels: nested vectors and maps are copied by value.
    k8s_app_t copy = app;
    copy.volumes.push_back(k8s_pvc_t());
    copy.volumes[0].meta.name = "changed";
    copy.resources.clear();
    copy.meta.labels["app"] = "x";
    EXPECT_EQ(app.volumes.size(), 1u);
    EXPECT_EQ(app.volumes[0].meta.name, "");
    EXPECT_EQ(app.resources.size(), 1u);
    EXPECT_TRUE(app.meta.labels.empty());
}

// These are static members, so a test that changes one must set it back; ListHelpersTest's
// TearDown resets helm_chart_backup for that reason.
TEST(Settings, ValuesAtLoad) {
    EXPECT_EQ(k8s_config_t::snap_wait_time, 5);
    EXPECT_EQ(k8s_config_t::pod_wait_time, 5);
    EXPECT_TRUE(k8s_config_t::helm_chart_backup);
    EXPECT_FALSE(k8s_config_t::use_app_registry);
    EXPECT_FALSE(k8s_config_t::use_input_registry);
    EXPECT_EQ(k8s_config_t::image_registry, "");
    EXPECT_EQ(k8s_config_t::image_secret, "");
    EXPECT_EQ(k8s_config_t::tmp_dir, "");
    EXPECT_EQ(k8s_config_t::auth_user, "");
}

// Whole vectors are compared, so any reorder, added kind or dropped kind fails. The app table
// equals the config table's last five entries.
TEST(KindTables, ExactContentAndOrder) {
    const std::vector<std::string> config = {
        "CustomResourceDefinition", "ConfigMap", "Secret", "ServiceAccount", "Role", "RoleBinding",
        "ClusterRole", "ClusterRoleBinding", "MutatingWebhookConfiguration", "NetworkPolicy", "Service",
        "Ingress", "Route", "StatefulSet", "Deployment", "DeploymentConfig", "DaemonSet", "Pod"};
    EXPECT_EQ(K8sUtils::K8sConfigTypes, config);
    EXPECT_EQ(K8sUtils::K8sAppTypes,
              (std::vector<std::string>{"StatefulSet", "Deployment", "DeploymentConfig", "DaemonSet", "Pod"}));
    // Neither table re-creates a claim or a Namespace.
    for (const auto* table : {&K8sUtils::K8sConfigTypes, &K8sUtils::K8sAppTypes})
        for (const char* kind : {"PersistentVolumeClaim", "Namespace"})
            EXPECT_EQ(std::count(table->begin(), table->end(), kind), 0) << kind;
}

// The library's own objects are told by the key alone, whatever its value.
TEST(Records, OursByTheAdminLabelKey) {
    // Only an exact, case-sensitive match of the key counts; the value is ignored, and the label's
    // name appearing as a value does not count.
    const struct {
        const char* what;
        std::map<std::string, std::string> labels;
        bool ours;
    } cases[] = {
        {"no labels", {}, false},
        {"empty value", {{"nq-backup-admin", ""}}, true},
        {"any value", {{"nq-backup-admin", "yes"}}, true},
        {"among others", {{"app", "web"}, {"nq-backup-admin", ""}}, true},
        {"other labels only", {{"app", "web"}}, false},
        {"the name as a value", {{"owner", "nq-backup-admin"}}, false},
        {"another case", {{"NQ-Backup-Admin", ""}}, false},
        {"a longer key", {{"nq-backup-admin-x", ""}}, false},
    };
    // The case name goes into the failure message so a failing row can be identified.
    for (const auto& c : cases) EXPECT_EQ(IsOurs(c.labels), c.ours) << c.what;
    EXPECT_STREQ(K8S_ADMIN_LABEL, "nq-backup-admin");
}
