// What a Helm release holds outside its namespace (cluster-wide roles, bindings, definitions,
// webhook configurations and custom kinds, and objects its chart places in another namespace)
// through restores elsewhere and in place, each step from a handle of its own, with the
// build's helm run by the user between them: each such object has one holder, made by a
// restore where it is missing and then the restored release's, left to whoever holds it
// otherwise, and never deleted by an overwrite.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/k8s/restore/ReleaseTestSupport.h"

namespace {

using namespace apptest;
using releasetest::value;
using voltest::Get;

const char kRbac[] = "/apis/rbac.authorization.k8s.io/v1/";
const char kDefinitions[] = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/";
const char kWebhooks[] = "/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations/";

// An operator's chart: its account granted a ClusterRole of its own, its definition among its
// templates, a webhook configuration, and a Deployment on a claim.
const std::string kHolderTemplates = releasetest::ReaderTemplates("{{ .Release.Name }}.demo.io") + R"(---
apiVersion: admissionregistration.k8s.io/v1
kind: ValidatingWebhookConfiguration
metadata: {name: {{ .Release.Name }}-check}
webhooks: [{name: check.nqtest.io, admissionReviewVersions: [v1], sideEffects: None, failurePolicy: Ignore, clientConfig: {url: 'https://check.nqtest.io/'}, objectSelector: {matchLabels: {checked: 'yes'}}}]
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: data}
spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 16Mi}}}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: store}
spec:
  replicas: 1
  selector: {matchLabels: {app: store}}
  template:
    metadata: {labels: {app: store}}
    spec:
      serviceAccountName: sa
      containers: [{name: c, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: data, mountPath: /data}]}]
      volumes: [{name: data, persistentVolumeClaim: {claimName: data}}]
)";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Outside : public releasetest::ReleaseTest {
protected:
    // The cluster-wide objects of the holder chart's release `release`, by API path.
    static std::vector<std::string> HolderPaths(const std::string& release) {
        return {std::string(kRbac) + "clusterroles/" + release + "-reader",
                std::string(kDefinitions) + "dbs." + release + ".demo.io", std::string(kWebhooks) + release + "-check"};
    }
    // Each path as Held reads it.
    std::map<std::string, std::string> HeldAll(const std::vector<std::string>& paths) {
        std::map<std::string, std::string> held;
        for (const auto& path : paths) held[path] = Held(path);
        return held;
    }
    // The release's namespace each path's object is marked with, "<absent>" for none there.
    std::map<std::string, std::string> Holders(const std::vector<std::string>& paths) {
        std::map<std::string, std::string> holders;
        for (const auto& path : paths) {
            const std::string held = Held(path);
            holders[path] = held == "<absent>" ? held : held.substr(held.find(' ') + 1);
        }
        return holders;
    }
    static std::map<std::string, std::string> All(const std::vector<std::string>& paths, const std::string& holder) {
        std::map<std::string, std::string> all;
        for (const auto& path : paths) all[path] = holder;
        return all;
    }
    // A Db of release `release`'s definition in `ns`, by kubectl.
    void MakeDb(const std::string& release, const std::string& ns, const std::string& name) {
        Kubectl(ns, "apiVersion: " + release + ".demo.io/v1\nkind: Db\nmetadata: {name: " + name +
                        "}\nspec: {size: '1'}\n");
    }
    std::string DbPath(const std::string& release, const std::string& ns, const std::string& name) {
        return "/apis/" + release + ".demo.io/v1/namespaces/" + ns + "/dbs/" + name;
    }
    // A backup of the release from a handle of its own: a strict snapshot of its claims, then
    // its set exported; the snapshot is deleted again.
    void BackUp(const std::string& ns, const std::string& release, k8s_manifests_t& set) {
        const std::string key = K8sUtils::FullResourceName(ns, "HelmChart", release);
        CYmError e = K8sCluster("default").SnapshotApp(key, "s1", "", "", false, true);
        EXPECT_FALSE(e.IsError()) << Text(e);
        set = Exported(ns, release);
        e = K8sCluster("default").DeleteSnapshotApp(key, "s1", true, true, false);
        EXPECT_FALSE(e.IsError()) << Text(e);
    }
    std::string Upgrade(const nqtest::HelmChart& chart, const std::string& release, const std::string& ns,
                        const std::string& more) {
        std::string out;
        EXPECT_FALSE(chart.Upgrade(Cluster(), release, ns, more, &out).IsError()) << out;
        return out;
    }
};

// Restored into another namespace after its source was uninstalled (a migration), the release
// makes its ClusterRole, definition and webhook configuration and owns them: helm upgrades,
// rolls back and uninstalls it there, and its uninstall leaves nothing behind.
TEST_F(Outside, AMigratedCopyOwnsWhatItsRestoreMakes) {
    const std::string source = ns("omig");
    const std::string release = source;  // cluster-wide names outlive the namespace
    const nqtest::HelmChart chart("holder", kHolderTemplates, "message: first\n");
    std::string out;
    ASSERT_FALSE(chart.Install(Cluster(), release, source, "", &out).IsError()) << out;
    k8s_manifests_t set = Exported(source, release);
    Helm("uninstall " + release + " --wait -n " + source);
    Cluster().settle();
    const std::vector<std::string> paths = HolderPaths(release);
    ASSERT_EQ(Holders(paths), All(paths, "<absent>"));

    const std::string target = ns("omigto");
    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(K8sUtils::FullResourceName(target, "HelmChart", release), set, false));
    EXPECT_EQ(Status(target, release), "deployed 1 " + target);
    EXPECT_EQ(Holders(paths), All(paths, target)) << "made by the copy, the copy's";
    const std::string records = Helm("get manifest " + release + " -n " + target);
    EXPECT_FALSE(Contains(records, "nq-backup-admin/held")) << records;
    for (const char* kind : {"kind: ClusterRole\n", "kind: CustomResourceDefinition", "kind: ValidatingWebhook"})
        EXPECT_TRUE(Contains(records, kind)) << kind << " in " << records;

    Upgrade(chart, release, target, "--set message=second");
    EXPECT_EQ(Status(target, release), "deployed 2 " + target);
    Helm("rollback " + release + " 1 -n " + target);
    Cluster().settle();
    EXPECT_EQ(Status(target, release), "deployed 3 " + target);
    EXPECT_EQ(Holders(paths), All(paths, target));
    k8s_manifests_t again;
    CYmError e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(target, "HelmChart", release), again);
    EXPECT_FALSE(e.IsError()) << Text(e);
    Helm("uninstall " + release + " --wait -n " + target);
    Cluster().settle();
    EXPECT_EQ(Holders(paths), All(paths, "<absent>")) << "the copy's uninstall takes what it owns";
    const value bindings = Get(std::string(kRbac) + "clusterrolebindings");
    for (const auto& binding : bindings.at("items").as_array())
        EXPECT_EQ(Field(binding, {"roleRef", "name"}) == release + "-reader", false) << binding.serialize();
}

// The source uninstalled while its ClusterRole is still going (a finalizer its controller lifts
// a moment later, at one of the restore's pauses): the copy restored then waits for it to go,
// makes it and owns it.
TEST_F(Outside, AMigratedCopyMakesWhatIsStillGoing) {
    const std::string source = ns("ogoing");
    const std::string release = source;
    const nqtest::HelmChart chart("holder", kHolderTemplates, "message: first\n");
    std::string out;
    ASSERT_FALSE(chart.Install(Cluster(), release, source, "", &out).IsError()) << out;
    const std::string role = std::string(kRbac) + "clusterroles/" + release + "-reader";
    const std::string hold = "patch clusterrole " + release + "-reader --type=merge -p ";
    ASSERT_EQ(Cluster().kubectl(hold + "'{\"metadata\":{\"finalizers\":[\"example.com/hold\"]}}'", &out), 0) << out;
    k8s_manifests_t set = Exported(source, release);
    Helm("uninstall " + release + " -n " + source);
    Cluster().settle();
    const value going = Get(role);
    ASSERT_TRUE(!going.is_null() && going.at("metadata").has_field("deletionTimestamp")) << going.serialize();
    m_atPause = [&](size_t) {
        const value live = Get(role);
        if (live.is_null() || !live.at("metadata").has_field("deletionTimestamp")) return;
        std::string patched;
        Cluster().kubectl(hold + "'{\"metadata\":{\"finalizers\":null}}'", &patched);
    };
    const std::string target = ns("ogoingto");
    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(K8sUtils::FullResourceName(target, "HelmChart", release), set, false));
    m_atPause = nullptr;
    const value made = Get(role);
    ASSERT_FALSE(made.is_null()) << "made again";
    EXPECT_NE(voltest::Uid(made), voltest::Uid(going));
    EXPECT_EQ(Field(made, {"metadata", "annotations", "meta.helm.sh/release-namespace"}), target);
    const std::string records = Helm("get manifest " + release + " -n " + target);
    EXPECT_TRUE(Contains(records, "kind: ClusterRole\nmetadata: {name: " + release + "-reader}")) << records;
    EXPECT_FALSE(Contains(records, "nq-backup-admin/held")) << records;
    EXPECT_FALSE(Exported(target, release).empty());
    Helm("uninstall " + release + " --wait -n " + target);
    Cluster().settle();
    EXPECT_TRUE(Get(role).is_null()) << "the copy's own goes with it";
}

// A copy restored beside its source leaves the source's cluster-wide objects to it, yet its
// backup carries them: restored after source and copy are gone, the definition, the role and
// the webhook configuration are made, owned by the new copy, and its custom resources are
// taken. The source uninstalled under the copy, its role with it, the copy still backs up.
TEST_F(Outside, EveryBackupOfACopyIsWhole) {
    const std::string source = ns("owhole");
    const std::string release = source;
    const nqtest::HelmChart chart("holder", kHolderTemplates, "message: first\n");
    std::string out;
    ASSERT_FALSE(chart.Install(Cluster(), release, source, "", &out).IsError()) << out;
    const std::vector<std::string> paths = HolderPaths(release);
    const std::map<std::string, std::string> sources = HeldAll(paths);
    const std::string copy = ns("owholeb");
    ASSERT_NO_FATAL_FAILURE(Restore(source, copy, false, release));
    EXPECT_EQ(HeldAll(paths), sources) << "the source's stay its own";
    const std::string records = Helm("get manifest " + release + " -n " + copy);
    EXPECT_TRUE(Contains(records, "nq-backup-admin/held")) << records;

    k8s_manifests_t copySet;
    ASSERT_NO_FATAL_FAILURE(BackUp(copy, release, copySet));
    std::vector<std::string> kinds;
    for (const auto& entry : copySet) {
        std::string ens, kind, name, extra;
        K8sUtils::SplitResourceName(entry.first, ens, kind, name, extra);
        kinds.push_back(kind + "/" + name);
    }
    for (const std::string& needed : {"ClusterRole/" + release + "-reader", "CustomResourceDefinition/dbs." + release +
                                                                                ".demo.io",
                                      "ValidatingWebhookConfiguration/" + release + "-check"})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), needed), kinds.end())
            << needed << " in " << ::testing::PrintToString(kinds);

    // The source goes, its role with it: the copy's grant names a role that is not there.
    Helm("uninstall " + release + " --wait -n " + source);
    Cluster().settle();
    EXPECT_EQ(Holders(paths), All(paths, "<absent>"));
    k8s_manifests_t later;
    ASSERT_NO_FATAL_FAILURE(BackUp(copy, release, later));
    EXPECT_FALSE(later.empty());

    Helm("uninstall " + release + " --wait -n " + copy);
    Cluster().settle();
    const std::string third = ns("owholec");
    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(K8sUtils::FullResourceName(third, "HelmChart", release), copySet, false));
    EXPECT_EQ(Status(third, release), "deployed 1 " + third);
    EXPECT_EQ(Holders(paths), All(paths, third));
    ASSERT_NO_FATAL_FAILURE(MakeDb(release, third, "main"));
    EXPECT_FALSE(Get(DbPath(release, third, "main")).is_null());
    Upgrade(chart, release, third, "--set message=second");
    EXPECT_EQ(Status(third, release), "deployed 2 " + third);
    Helm("uninstall " + release + " --wait -n " + third);
    Cluster().settle();
    EXPECT_EQ(Holders(paths), All(paths, "<absent>"));
}

// A chart that writes the release's namespace on its ClusterRole and binding, and a release's
// object of a cluster-scoped kind of a *.k8s.io group: whether each is cluster-wide is the
// server's answer, so the copy's rollback and uninstall leave the source's objects, their
// marks and their subjects as they were.
TEST_F(Outside, ScopeIsTheServersAnswer) {
    const std::string definition = std::string(kDefinitions) + "gatewayclasses.gateway.networking.k8s.io";
    if (Get(definition).is_null()) {
        ASSERT_NO_FATAL_FAILURE(Kubectl("default", R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: gatewayclasses.gateway.networking.k8s.io
  annotations: {api-approved.kubernetes.io: 'https://github.com/kubernetes-sigs/gateway-api/pull/2466'}
spec:
  group: gateway.networking.k8s.io
  scope: Cluster
  names: {plural: gatewayclasses, singular: gatewayclass, kind: GatewayClass, listKind: GatewayClassList}
  versions: [{name: v1, served: true, storage: true, schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}}]
)"));
    }
    const nqtest::HelmChart chart("agent", ReadFile(nqtest::AppPath("charts/agent/templates/all.yaml")) +
                                               "---\napiVersion: gateway.networking.k8s.io/v1\nkind: GatewayClass\n"
                                               "metadata: {name: {{ .Release.Name }}-gw, namespace: "
                                               "{{ .Release.Namespace }}}\nspec: {controllerName: example.net/gw}\n",
                                  ReadFile(nqtest::AppPath("charts/agent/values.yaml")));
    const std::string source = ns("ostamp");
    const std::string release = source;
    std::string out;
    ASSERT_FALSE(chart.Install(Cluster(), release, source, "", &out).IsError()) << out;
    const std::vector<std::string> paths = {std::string(kRbac) + "clusterroles/" + release + "-agent",
                                            std::string(kRbac) + "clusterrolebindings/" + release + "-agent",
                                            "/apis/gateway.networking.k8s.io/v1/gatewayclasses/" + release + "-gw"};
    const std::map<std::string, std::string> sources = HeldAll(paths);
    ASSERT_EQ(Holders(paths), All(paths, source));
    const auto subjects = [&] {
        return Get(std::string(kRbac) + "clusterrolebindings/" + release + "-agent").at("subjects").serialize();
    };
    const std::string granted = subjects();

    const std::string copy = ns("ostampb");
    ASSERT_NO_FATAL_FAILURE(Restore(source, copy, false, release));
    EXPECT_EQ(Status(copy, release), "deployed 1 " + copy);
    for (const char* step : {"rollback", "uninstall"}) {
        Helm(std::string(step) + " " + release + (std::string(step) == "rollback" ? " 1" : " --wait") + " -n " + copy);
        Cluster().settle();
        EXPECT_EQ(HeldAll(paths), sources) << "after the copy's " << step;
        EXPECT_EQ(subjects(), granted) << "after the copy's " << step;
        k8s_manifests_t again;
        CYmError e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(source, "HelmChart", release), again);
        EXPECT_FALSE(e.IsError()) << step << ": " << Text(e);
    }
    EXPECT_EQ(Status(source, release), "deployed 1 " + source);
}

// Restored in place with overwrite, a release whose templates hold a definition keeps it, and
// every resource of it in its namespace and in others stays; helm upgrades, rolls back and
// uninstalls the release as before.
TEST_F(Outside, AnOverwriteInPlaceDeletesNoDefinition) {
    const std::string space = ns("ooverw");
    const std::string release = space;
    const nqtest::HelmChart chart("holder", kHolderTemplates, "message: first\n");
    std::string out;
    ASSERT_FALSE(chart.Install(Cluster(), release, space, "", &out).IsError()) << out;
    const std::string other = ns("ooverwz");
    ASSERT_NO_FATAL_FAILURE(MakeDb(release, space, "own"));
    ASSERT_NO_FATAL_FAILURE(MakeDb(release, other, "theirs"));
    std::vector<std::string> paths = HolderPaths(release);
    paths.push_back(DbPath(release, space, "own"));
    paths.push_back(DbPath(release, other, "theirs"));
    const std::map<std::string, std::string> before = HeldAll(paths);
    k8s_manifests_t set = Exported(space, release);

    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(K8sUtils::FullResourceName(space, "HelmChart", release), set, true));
    EXPECT_EQ(HeldAll(paths), before);
    EXPECT_EQ(Status(space, release), "deployed 1 " + space);
    Upgrade(chart, release, space, "--set message=second");
    EXPECT_EQ(Status(space, release), "deployed 2 " + space);
    Helm("rollback " + release + " 1 -n " + space);
    Cluster().settle();
    EXPECT_EQ(Status(space, release), "deployed 3 " + space);
    Helm("uninstall " + release + " --wait -n " + space);
    Cluster().settle();
    EXPECT_EQ(Holders(HolderPaths(release)), All(HolderPaths(release), "<absent>"));
}

// A release whose chart puts its monitor object in the monitoring stack's namespace: restored
// in place with overwrite, the monitor stays there; restored beside the source, the copy
// leaves the source's monitor to it, and its uninstall leaves it; restored once the source is
// gone, the copy makes the monitor there and owns it. Each release backs up throughout.
TEST_F(Outside, AnObjectInAnotherNamespaceStaysThere) {
    std::string out;
    if (Get(std::string(kDefinitions) + "servicemonitors.monitoring.example.io").is_null())
        ASSERT_EQ(Cluster().kubectl("apply -f " + nqtest::AppPath("man/monitor-crd.yaml"), &out), 0) << out;
    const std::string space = ns("omon");
    const std::string monitoring = ns("omonitoring");
    const std::string release = space;
    // The migration Job stays there: its removal is not what this test is about.
    const std::string values = "--set monitorNamespace=" + monitoring + " --set migration.ttlSecondsAfterFinished=86400";
    // The definition comes first: a chart's resource of a definition it installs itself
    // cannot be installed in the same step.
    ASSERT_FALSE(nqtest::RunHelm(Cluster(),
                                 "install " + release + " " + nqtest::AppPath("charts/widgets") + " -n " + space + " " +
                                     values + " --set widget.create=false",
                                 &out)
                     .IsError())
        << out;
    ASSERT_FALSE(nqtest::RunHelm(Cluster(), "upgrade " + release + " " + nqtest::AppPath("charts/widgets") + " -n " +
                                                space + " " + values,
                                 &out)
                     .IsError())
        << out;
    Cluster().settle();
    const std::string monitor = "/apis/monitoring.example.io/v1/namespaces/" + monitoring + "/servicemonitors/" +
                                release + "-db";
    const std::string held = Held(monitor);
    ASSERT_EQ(held.substr(held.find(' ') + 1), space);
    k8s_manifests_t set = Exported(space, release);

    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(K8sUtils::FullResourceName(space, "HelmChart", release), set, true));
    EXPECT_EQ(Held(monitor), held) << "left where it is, as it is";
    EXPECT_TRUE(Get("/apis/monitoring.example.io/v1/namespaces/" + space + "/servicemonitors/" + release + "-db")
                    .is_null());
    EXPECT_FALSE(Exported(space, release).empty());

    const std::string copy = ns("omonb");
    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(K8sUtils::FullResourceName(copy, "HelmChart", release), set, false));
    EXPECT_EQ(Held(monitor), held);
    EXPECT_TRUE(Get("/apis/monitoring.example.io/v1/namespaces/" + copy + "/servicemonitors/" + release + "-db")
                    .is_null());
    k8s_manifests_t copySet = Exported(copy, release);
    EXPECT_TRUE(std::any_of(copySet.begin(), copySet.end(), [&](const auto& entry) {
        return entry.first.rfind(monitoring + "`", 0) == 0;
    })) << "the copy's backup carries the monitor it needs";
    Helm("uninstall " + release + " --wait -n " + copy);
    Cluster().settle();
    EXPECT_EQ(Held(monitor), held);
    EXPECT_FALSE(Exported(space, release).empty());

    Helm("uninstall " + release + " --wait -n " + space);
    Cluster().settle();
    ASSERT_EQ(Held(monitor), "<absent>");
    const std::string later = ns("omonc");
    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(K8sUtils::FullResourceName(later, "HelmChart", release), set, false));
    const std::string made = Held(monitor);
    EXPECT_EQ(made.substr(made.find(' ') + 1), later) << made;
    EXPECT_FALSE(Exported(later, release).empty());
    Helm("uninstall " + release + " --wait -n " + later);
    Cluster().settle();
    EXPECT_EQ(Held(monitor), "<absent>") << "the copy's own goes with it";
}

// An overwrite into a namespace that holds nothing of the set, whose set holds an object of a
// kind the target no longer serves, is refused before anything is made, naming the kind.
TEST_F(Outside, AnOverwriteOfAKindNotServedMakesNothing) {
    std::string out;
    const std::string space = ns("ounserved");
    const std::string group = space + ".probes.io";
    ASSERT_NO_FATAL_FAILURE(Kubectl("default", "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n"
                                               "metadata: {name: probes." + group + "}\nspec:\n  group: " + group +
                                                   "\n  scope: Namespaced\n  names: {plural: probes, singular: probe, "
                                                   "kind: Probe, listKind: ProbeList}\n  versions: [{name: v1, served: "
                                                   "true, storage: true, schema: {openAPIV3Schema: {type: object, "
                                                   "x-kubernetes-preserve-unknown-fields: true}}}]\n"));
    const nqtest::HelmChart chart("probed", kHolderTemplates + "---\napiVersion: " + group +
                                                "/v1\nkind: Probe\nmetadata: {name: ready}\nspec: {path: /}\n",
                                  "message: first\n");
    const std::string release = space;
    ASSERT_FALSE(chart.Install(Cluster(), release, space, "", &out).IsError()) << out;
    k8s_manifests_t set = Exported(space, release);
    ASSERT_EQ(Cluster().kubectl("delete crd probes." + group, &out), 0) << out;
    Cluster().settle();
    const std::string target = ns("ounservedto");
    const long since = Cluster().lastRequest();
    CYmError e = K8sCluster("default").ImportApp(K8sUtils::FullResourceName(target, "HelmChart", release), set, "",
                                                 false, true, false, false);
    EXPECT_EQ(RJErrorUtil::GetErrNo(e), 22) << Text(e);
    EXPECT_TRUE(Contains(Text(e), "does not serve Probe in " + group + "/v1")) << Text(e);
    for (const auto& r : Cluster().requests(since)) EXPECT_EQ(r.method, "GET") << r.method << " " << r.path;
    Helm("uninstall " + release + " --wait -n " + space);
}

}  // namespace
