// What the tests of Helm releases share: the build's helm on the library's PATH, releases as
// helm tells them, objects by their API path, and a release's road out of a namespace and
// into another, each step from a handle of its own.
#pragma once

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "k8s/K8sApp.h"
#include "k8s/K8sCluster.h"
#include "k8s/utils/K8sUtils.h"
#include "tests/k8s/restore/RoundTripSupport.h"
#include "tests/k8s/snapshots/AppTestSupport.h"
#include "tests/k8s/support/HelmChart.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScopedValue.h"
#include "tests/support/TempDir.h"
#include "tests/support/Trees.h"

namespace releasetest {

using apptest::Cluster;
using apptest::ImportMarkOn;
using voltest::Get;
using voltest::Text;
using web::json::value;

class ReleaseTest : public apptest::AppTest {
protected:
    // The library runs the build's helm, with its kubeconfigs in a folder of the test's own.
    nqtest::TempDir m_tmp;
    nqtest::ScopedEnv m_path{"PATH", std::string(NQ_TOOLS_BIN) + ":" + std::getenv("PATH")};
    nqtest::ScopedValue<std::string> m_tmpDir{k8s_config_t::tmp_dir, m_tmp.path() + "/"};

    // helm with `args` against the test cluster; fails the test (not fatally) when it fails.
    std::string Helm(const std::string& args) {
        std::string out;
        EXPECT_FALSE(nqtest::RunHelm(apptest::Cluster(), args, &out).IsError()) << "helm " << args << ": " << out;
        return out;
    }
    // `helm <args> -o json` parsed; null when helm failed or printed no JSON.
    value HelmJson(const std::string& args) {
        std::string out;
        if (nqtest::RunHelm(apptest::Cluster(), args + " -o json", &out).IsError()) return value::null();
        try {
            return value::parse(out);
        } catch (const std::exception&) {
            return value::null();
        }
    }
    static std::string Field(const value& v, std::initializer_list<const char*> path) {
        value cur = v;
        for (const char* key : path) {
            if (!cur.is_object() || !cur.has_field(key)) return "<absent>";
            cur = cur.at(key);
        }
        return cur.is_string() ? cur.as_string() : cur.serialize();
    }
    // The release as `helm status` tells it: "<status> <revision> <namespace>".
    std::string Status(const std::string& ns, const std::string& release = "rel") {
        const value status = HelmJson("status " + release + " -n " + ns);
        return Field(status, {"info", "status"}) + " " + Field(status, {"version"}) + " " + Field(status, {"namespace"});
    }
    std::string UidOf(const std::string& ns, const std::string& object) {
        return Field(triptest::KubectlJson(ns, object), {"metadata", "uid"});
    }
    // An object by its API path as "<uid> <release namespace of its Helm mark>".
    std::string Held(const std::string& path) {
        const value object = voltest::Get(path);
        if (object.is_null()) return "<absent>";
        return voltest::Uid(object) + " " + Field(object, {"metadata", "annotations", "meta.helm.sh/release-namespace"});
    }
    // kubectl apply of `yaml` in `ns`.
    void Kubectl(const std::string& ns, const std::string& yaml) {
        std::string out;
        ASSERT_EQ(apptest::Cluster().kubectl(
                      "apply -n " + ns + " -f " + K8sUtils::ShellQuote(m_tmp.write("obj.yaml", yaml)), &out),
                  0)
            << out;
        apptest::Cluster().settle();
    }
    // The release of `source` exported by its key from a handle of its own.
    k8s_manifests_t Exported(const std::string& source, const std::string& release = "rel") {
        k8s_manifests_t set;
        CYmError e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(source, "HelmChart", release), set);
        EXPECT_FALSE(e.IsError()) << voltest::Text(e);
        return set;
    }
    // The release of `ns` exported and imported by `target`'s key from handles of their own,
    // then deployed.
    void Restore(const std::string& source, const std::string& target, bool overwrite,
                 const std::string& release = "rel") {
        k8s_manifests_t set;
        CYmError e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(source, "HelmChart", release), set);
        ASSERT_FALSE(e.IsError()) << voltest::Text(e);
        ImportAndDeploy(K8sUtils::FullResourceName(target, "HelmChart", release), set, overwrite);
    }
    // The message of the ConfigMap `conf` the test charts hold.
    std::string Message(const std::string& ns) {
        return Field(triptest::KubectlJson(ns, "ConfigMap/conf"), {"data", "message"});
    }
    // `set` imported by `key` from a handle of its own, then deployed.
    void ImportAndDeploy(const std::string& key, k8s_manifests_t& set, bool overwrite) {
        K8sCluster restoring("default");
        CYmError e = restoring.ImportApp(key, set, "", false, overwrite, false, false);
        ASSERT_FALSE(e.IsError()) << voltest::Text(e);
        K8sApp* app = restoring.GetApp(key);
        ASSERT_NE(app, nullptr);
        e = app->DeployApp(false, false);
        ASSERT_FALSE(e.IsError()) << voltest::Text(e);
        apptest::Cluster().settle();
    }
};

// A chart with a ClusterRole of its own that it grants its account, and, as operators' charts
// ship them, a definition among its templates when `group` is given.
inline std::string ReaderTemplates(const std::string& group) {
    std::string templates = R"(apiVersion: v1
kind: ServiceAccount
metadata: {name: sa}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata: {name: {{ .Release.Name }}-reader}
rules: [{apiGroups: [''], resources: [configmaps], verbs: [get, list]}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: {{ .Release.Name }}-reader}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: {{ .Release.Name }}-reader}
subjects: [{kind: ServiceAccount, name: sa, namespace: {{ .Release.Namespace }}}]
---
apiVersion: v1
kind: ConfigMap
metadata: {name: conf}
data:
  message: {{ .Values.message | quote }}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      serviceAccountName: sa
      containers: [{name: c, image: busybox, command: [sleep, '3600'], envFrom: [{configMapRef: {name: conf}}]}]
)";
    if (!group.empty())
        templates += "---\napiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata: {name: dbs." +
                     group + "}\nspec:\n  group: " + group +
                     "\n  scope: Namespaced\n  names: {plural: dbs, singular: db, kind: Db, listKind: DbList}\n"
                     "  versions: [{name: v1, served: true, storage: true, schema: {openAPIV3Schema: {type: object, "
                     "x-kubernetes-preserve-unknown-fields: true}}}]\n";
    return templates;
}

// A release as many public charts are: an account bound cluster-wide (the binding named after
// the release's namespace and name, as a chart installed in several namespaces names it), a
// ConfigMap, a StatefulSet on a claim template and a Deployment on a claim, and the
// StatefulSet's disruption budget.
inline const char kCutTemplates[] = R"(apiVersion: v1
kind: ServiceAccount
metadata: {name: sa}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata: {name: {{ .Release.Namespace }}-{{ .Release.Name }}-view}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: view}
subjects: [{kind: ServiceAccount, name: sa, namespace: {{ .Release.Namespace }}}]
---
apiVersion: v1
kind: ConfigMap
metadata: {name: conf}
data:
  message: {{ .Values.message | quote }}
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: files}
spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 16Mi}}}
---
apiVersion: apps/v1
kind: StatefulSet
metadata: {name: db}
spec:
  serviceName: db
  replicas: 1
  selector: {matchLabels: {app: db}}
  template:
    metadata: {labels: {app: db}}
    spec:
      serviceAccountName: sa
      containers: [{name: c, image: busybox, command: [sleep, '3600'], volumeMounts: [{name: data, mountPath: /data}]}]
  volumeClaimTemplates:
  - metadata: {name: data}
    spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 16Mi}}}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web}
spec:
  replicas: 1
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec:
      serviceAccountName: sa
      containers:
      - name: c
        image: busybox
        command: [sleep, '3600']
        envFrom: [{configMapRef: {name: conf}}]
        volumeMounts: [{name: files, mountPath: /data}]
      volumes: [{name: files, persistentVolumeClaim: {claimName: files}}]
---
apiVersion: policy/v1
kind: PodDisruptionBudget
metadata: {name: db}
spec: {minAvailable: 1, selector: {matchLabels: {app: db}}}
)";

// What is on a target after a step: the release as helm tells it, its workloads, its claims.
class CutTest : public ReleaseTest {
protected:
    const nqtest::HelmChart m_cut{"cut", kCutTemplates, "message: first\n"};
    const std::vector<std::string> m_claims = {"data-db-0", "files"};

    // The release installed in a namespace of its own under a name no other test uses (its
    // binding outlives the namespace), its claims written, backed up: the claims' data and
    // the set.
    void BackedUp(std::string& source, std::string& release, std::vector<std::string>& saved, k8s_manifests_t& set) {
        source = ns("hrel");
        release = source;
        std::string out;
        ASSERT_FALSE(m_cut.Install(Cluster(), release, source, "", &out).IsError()) << out;
        for (const auto& claim : m_claims)
            nqtest::writeFile(Cluster().volumePath(source, claim) + "/file.txt", "saved in " + claim);
        const std::string key = K8sUtils::FullResourceName(source, "HelmChart", release);
        K8sCluster backup("default");
        saved = triptest::ReadThroughSnapshot(backup, key, m_claims);
        for (const auto& data : saved) ASSERT_FALSE(data.empty());
        CYmError e = backup.ExportApp(key, set);
        ASSERT_FALSE(e.IsError()) << Text(e);
    }
    // Names of the release's workloads in `space` that are there.
    std::vector<std::string> Workloads(const std::string& space) {
        std::vector<std::string> there;
        for (const char* workload : {"StatefulSet/db", "Deployment/web"})
            if (!triptest::KubectlJson(space, workload).is_null()) there.push_back(workload);
        return there;
    }
    // The restored release in its user's hands, each step from a handle of its own where the
    // library's: upgraded, rolled back, backed up again and uninstalled.
    void UsedByItsUser(const std::string& target, const std::string& release, const std::string& what) {
        Helm("upgrade " + release + " " + K8sUtils::ShellQuote(m_cut.path()) + " -n " + target +
             " --set message=second");
        Cluster().settle();
        EXPECT_EQ(Status(target, release), "deployed 2 " + target) << what;
        EXPECT_EQ(Message(target), "second") << what;
        Helm("rollback " + release + " 1 -n " + target);
        Cluster().settle();
        EXPECT_EQ(Message(target), "first") << what;
        k8s_manifests_t again;
        CYmError e = K8sCluster("default").ExportApp(K8sUtils::FullResourceName(target, "HelmChart", release), again);
        EXPECT_FALSE(e.IsError()) << what << ": " << Text(e);
        Helm("uninstall " + release + " --wait -n " + target);
        Cluster().settle();
        EXPECT_TRUE(Workloads(target).empty()) << what;
    }
    // The import's mark on the release's records in `space`, one entry per record.
    std::vector<std::string> RecordMarks(const std::string& space, const std::string& release) {
        std::vector<std::string> marks;
        const value list = Get("/api/v1/namespaces/" + space + "/secrets?labelSelector=owner%3Dhelm,name%3D" + release);
        if (list.has_field("items"))
            for (const auto& item : list.at("items").as_array()) marks.push_back(ImportMarkOn(item));
        return marks;
    }
};

}  // namespace releasetest
