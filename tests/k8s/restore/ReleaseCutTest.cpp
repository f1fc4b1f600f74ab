// A Helm release's restore cut anywhere in its deploy, finished by the same import asked again;
// an object the restore finds being deleted; a release whose Job ran and went.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/k8s/restore/ReleaseTestSupport.h"

namespace {

using namespace apptest;
using releasetest::value;
using voltest::ClaimPath;
using voltest::Get;

// Where a release's deploy was cut after it made something, and how it is asked again.
struct DeployCut {
    const char* name;
    const char* refused;  // the collection whose first create in the deploy is refused once
    bool inPlace;         // the release overwritten where it was saved, that overwrite's deploy cut
    bool overwrite;       // the import asked again with overwrite
    bool lookRefused;     // asked again, its first read of a ClusterRoleBinding refused once
};
void PrintTo(const DeployCut& c, std::ostream* os) { *os << c.name; }
class CutDeploy : public releasetest::CutTest, public ::testing::WithParamInterface<DeployCut> {};

// The deploy cut after its StatefulSet: the claims are the release's from then on (its pod may
// write to them), its records keep the import's mark. The same import asked again from a new
// handle, with or without overwrite, gives no volume to write and its deploy makes what the
// cut one did not: the release whole, deployed, its claims bound with the saved data and what
// was written since, nothing marked; helm upgrades, rolls back and uninstalls it, and it backs
// up again.
TEST_P(CutDeploy, IsFinishedByTheSameImport) {
    const DeployCut& c = GetParam();
    std::string source, release;
    std::vector<std::string> saved;
    k8s_manifests_t set;
    ASSERT_NO_FATAL_FAILURE(BackedUp(source, release, saved, set)) << c.name;
    const std::string target = c.inPlace ? source : ns("hcutto");
    const std::string key = K8sUtils::FullResourceName(target, "HelmChart", release);
    {
        K8sCluster first("default");
        CYmError e = first.ImportApp(key, set, "", false, c.inPlace, false, true);
        ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
        for (size_t i = 0; i < m_claims.size(); ++i)
            ASSERT_NO_FATAL_FAILURE(triptest::WriteToRestored(*first.GetApp(key), m_claims[i], saved[i])) << c.name;
        nqtest::Fault refused;
        refused.method = "POST";
        refused.path = "/apis/[a-z]+/v1/namespaces/" + target + "/" + c.refused;
        refused.status = 503;
        Cluster().addFault(refused);
        e = first.GetApp(key)->DeployApp(false, false);
        Cluster().clearFaults();
        ASSERT_TRUE(e.IsError()) << c.name;
    }
    Cluster().settle();
    ASSERT_FALSE(triptest::KubectlJson(target, "StatefulSet/db").is_null()) << c.name;
    for (const auto& mark : RecordMarks(target, release)) EXPECT_NE(mark, "") << c.name << ": a record";
    for (const auto& claim : m_claims) EXPECT_EQ(ImportMarkOn(Get(ClaimPath(target, claim))), "") << c.name;
    nqtest::writeFile(Cluster().volumePath(target, "data-db-0") + "/since.txt", "written since");

    {
        K8sCluster rerun("default");
        if (c.lookRefused) {
            nqtest::Fault look;
            look.method = "GET";
            look.path = "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings/.+";
            look.status = 503;
            Cluster().addFault(look);
        }
        CYmError e = rerun.ImportApp(key, set, "", false, c.overwrite, false, true);
        Cluster().clearFaults();
        ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
        K8sApp* app = rerun.GetApp(key);
        ASSERT_NE(app, nullptr) << c.name;
        EXPECT_TRUE(app->GetInfo().volumes.empty()) << c.name << ": no claim to write";
        e = app->DeployApp(false, false);
        ASSERT_FALSE(e.IsError()) << c.name << ": " << Text(e);
    }
    Cluster().settle();
    EXPECT_EQ(Status(target, release), "deployed 1 " + target) << c.name;
    EXPECT_EQ(Workloads(target), (std::vector<std::string>{"StatefulSet/db", "Deployment/web"})) << c.name;
    EXPECT_FALSE(triptest::KubectlJson(target, "poddisruptionbudgets.policy/db").is_null()) << c.name;
    for (size_t i = 0; i < m_claims.size(); ++i) {
        const value claim = Get(ClaimPath(target, m_claims[i]));
        ASSERT_FALSE(claim.is_null()) << c.name << ": " << m_claims[i];
        EXPECT_EQ(claim.at("status").at("phase").as_string(), "Bound") << c.name << ": " << m_claims[i];
        EXPECT_EQ(ImportMarkOn(claim), "") << c.name << ": " << m_claims[i];
        EXPECT_EQ(nqtest::readFile(Cluster().volumePath(target, m_claims[i]) + "/file.txt"), "saved in " + m_claims[i])
            << c.name;
    }
    EXPECT_EQ(nqtest::readFile(Cluster().volumePath(target, "data-db-0") + "/since.txt"), "written since") << c.name;
    for (const auto& mark : RecordMarks(target, release)) EXPECT_EQ(mark, "") << c.name << ": a record";
    EXPECT_TRUE(Names(target, "pods", true).empty()) << c.name;

    ASSERT_NO_FATAL_FAILURE(UsedByItsUser(target, release, c.name));
}
INSTANTIATE_TEST_SUITE_P(
    Cuts, CutDeploy,
    ::testing::Values(DeployCut{"its_second_workload_refused", "deployments", false, false, true},
                      DeployCut{"its_budget_refused_asked_again_with_overwrite", "poddisruptionbudgets", false, true,
                                false},
                      DeployCut{"in_place_its_overwrite_cut_at_the_second_workload", "deployments", true, false,
                                false}),
    [](const ::testing::TestParamInfo<DeployCut>& info) { return std::string(info.param.name); });

class ReleaseObjects : public releasetest::ReleaseTest {};

// A release whose monitor object a finalizer holds when the restore reaches it, being deleted
// (its controller lets it go a moment later, at one of the restore's pauses): restored in place
// with overwrite (whose removal of the release deletes it), and without after its user's helm
// uninstall left it going, the restore waits for it to go and makes it again, and the release
// backs up again.
TEST_F(ReleaseObjects, OneBeingDeletedIsMadeAgain) {
    std::string out;
    if (Get("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/servicemonitors.monitoring.example.io").is_null())
        ASSERT_EQ(Cluster().kubectl("apply -f " + nqtest::AppPath("man/monitor-crd.yaml"), &out), 0) << out;
    const nqtest::HelmChart chart("held",
                                  "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: conf}\ndata: {message: first}\n"
                                  "---\napiVersion: monitoring.example.io/v1\nkind: ServiceMonitor\nmetadata:\n"
                                  "  name: mon\n  finalizers: [monitoring.example.io/cleanup]\n"
                                  "spec: {endpoints: [{port: metrics}]}\n");
    // Last, its controller never lets go: the restore fails naming it once its wait ran out.
    const struct {
        const char* what;
        bool overwrite;
        bool letsGo;
    } cases[] = {{"in place with overwrite", true, true},
                 {"in place after helm uninstall", false, true},
                 {"in place after helm uninstall, never let go", false, false}};
    for (const auto& c : cases) {
        const bool overwrite = c.overwrite;
        const std::string what = c.what;
        const std::string space = ns("hheld");
        ASSERT_FALSE(chart.Install(Cluster(), "rel", space, "", &out).IsError()) << out;
        const std::string monitor = "/apis/monitoring.example.io/v1/namespaces/" + space + "/servicemonitors/mon";
        const std::string before = voltest::Uid(Get(monitor));
        ASSERT_FALSE(before.empty()) << what;
        k8s_manifests_t set = Exported(space);
        const std::string letGo = "patch servicemonitors.monitoring.example.io mon -n " + space +
                                  " --type=merge -p '{\"metadata\":{\"finalizers\":null}}'";
        if (!overwrite) {
            Helm("uninstall rel -n " + space);
            Cluster().settle();
            const value going = Get(monitor);
            ASSERT_TRUE(!going.is_null() && going.at("metadata").has_field("deletionTimestamp")) << what;
        }
        // The monitor's controller, at a pause of the restore: it finishes its clean-up.
        m_atPause = [&](size_t) {
            if (!c.letsGo) return;
            const value live = Get(monitor);
            if (live.is_null() || !live.at("metadata").has_field("deletionTimestamp")) return;
            std::string patched;
            Cluster().kubectl(letGo, &patched);
        };
        if (!c.letsGo) {
            K8sCluster restoring("default");
            const std::string key = K8sUtils::FullResourceName(space, "HelmChart", "rel");
            CYmError e = restoring.ImportApp(key, set, "", false, overwrite, false, false);
            ASSERT_FALSE(e.IsError()) << what << ": " << Text(e);
            e = restoring.GetApp(key)->DeployApp(false, false);
            EXPECT_TRUE(Contains(Text(e), "ServiceMonitor [mon] in namespace [" + space + "] is being deleted"))
                << what << ": " << Text(e);
            Cluster().kubectl(letGo, &out);
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(
            ImportAndDeploy(K8sUtils::FullResourceName(space, "HelmChart", "rel"), set, overwrite))
            << what;
        m_atPause = nullptr;
        const value made = Get(monitor);
        ASSERT_FALSE(made.is_null()) << what << ": made again";
        EXPECT_NE(voltest::Uid(made), before) << what;
        EXPECT_FALSE(made.at("metadata").has_field("deletionTimestamp")) << what << ": " << made.serialize();
        EXPECT_EQ(Status(space), "deployed 1 " + space) << what;
        EXPECT_FALSE(Exported(space).empty()) << what;
        Cluster().kubectl(letGo, &out);
    }
    m_atPause = nullptr;
}

// A release whose chart holds a plain Job (a migration) removed by its ttlSecondsAfterFinished
// once it ran: the release backs up without it, and restores whole elsewhere.
TEST_F(ReleaseObjects, AJobThatRanAndWentStaysOut) {
    const nqtest::HelmChart chart(
        "migrated",
        "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: conf}\ndata: {message: first}\n---\napiVersion: apps/v1\n"
        "kind: Deployment\nmetadata: {name: web}\nspec:\n  replicas: 1\n  selector: {matchLabels: {app: web}}\n"
        "  template:\n    metadata: {labels: {app: web}}\n    spec:\n      containers: [{name: c, image: busybox, "
        "command: [sleep, '3600'], envFrom: [{configMapRef: {name: conf}}]}]\n---\napiVersion: batch/v1\nkind: Job\n"
        "metadata: {name: migrate}\nspec:\n  ttlSecondsAfterFinished: 0\n  template:\n    spec:\n"
        "      restartPolicy: Never\n      containers: [{name: m, image: busybox, command: [sh, -c, 'echo migrated']}]\n");
    const std::string source = ns("hjob");
    std::string out;
    ASSERT_FALSE(chart.Install(Cluster(), "rel", source, "", &out).IsError()) << out;
    const std::string job = "/apis/batch/v1/namespaces/" + source + "/jobs/migrate";
    // The cluster's TTL controller removes it once it has run.
    Cluster().kubectl("wait --for=delete job/migrate --timeout=60s -n " + source, &out);
    ASSERT_TRUE(Get(job).is_null()) << "the Job went: " << out;
    k8s_manifests_t set = Exported(source);
    ASSERT_FALSE(set.empty());
    for (const auto& entry : set) EXPECT_EQ(entry.first.find("`Job`"), std::string::npos) << entry.first;
    const std::string target = ns("hjobto");
    ASSERT_NO_FATAL_FAILURE(ImportAndDeploy(K8sUtils::FullResourceName(target, "HelmChart", "rel"), set, false));
    EXPECT_EQ(Status(target), "deployed 1 " + target);
    EXPECT_FALSE(triptest::WorkloadPod(target, "web").empty());
    EXPECT_EQ(Message(target), "first");
    EXPECT_FALSE(Exported(target).empty());
}

}  // namespace
