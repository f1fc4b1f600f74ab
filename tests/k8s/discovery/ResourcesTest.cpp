// What a caller picks from: namespaces, labels, storage classes, claims, consistency groups.
#include "tests/k8s/discovery/DiscoveryTestSupport.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace disctest;

// Exact membership of a Kind/name/namespace string.
bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

class Resources : public DiscoveryTest {};

// Expects the test namespaces and "kube", "kubernetes-dashboard" and "default", but nothing
// starting with kube-, openshift- or nq-ours, and a uid on each.
TEST_F(Resources, Namespaces) {
    std::vector<k8s_meta_t> out;
    ASSERT_FALSE(K8sCluster("default").DiscoverNamespaces(out).IsError());
    const auto names = Names(out);
    for (const std::string& shown : {world().shop, world().other, std::string("kube"),
                                     std::string("kubernetes-dashboard"), std::string("default")})
        EXPECT_TRUE(Has(names, "Namespace/" + shown + "/")) << shown;
    for (const auto& m : out) {
        // rfind with position 0 is a starts-with test, so "kube" itself passes while
        // "kube-system"-style names fail.
        EXPECT_NE(m.name.rfind("kube-", 0), 0u) << m.name;
        EXPECT_NE(m.name.rfind("openshift-", 0), 0u) << m.name;
        EXPECT_NE(m.name.rfind("nq-ours", 0), 0u) << "ours: " << m.name;
        EXPECT_FALSE(m.uid.empty()) << m.name;
    }
}

// Each label once, with the namespace of its first carrier; a record of that name already
// in the vector, whatever it is, blocks it.
TEST_F(Resources, Labels) {
    const World& w = world();
    struct Row {
        const char* label;
        std::vector<k8s_meta_t> before;
        std::string ns;
        int appWeb;             // app=web records added
        std::string appWebNs;  // and their namespace
    };
    const std::vector<Row> rows = {
        {"shop", {}, w.shop, 1, w.shop},
        {"already named", {k8s_meta_t("app=web", "Deployment", "elsewhere")}, w.shop, 0, ""},
        {"other namespace", {}, w.other, 1, w.other},
    };
    for (const Row& row : rows) {
        // Starting from before shows that a same-named record blocks a label whatever its kind and
        // namespace.
        std::vector<k8s_meta_t> out = row.before;
        ASSERT_FALSE(K8sCluster("default").DiscoverLabels(row.ns, out).IsError()) << row.label;
        int count = 0;
        // Only the appended records must be of kind Label.
        for (size_t i = row.before.size(); i < out.size(); ++i) {
            EXPECT_EQ(out[i].kind, "Label") << row.label;
            if (out[i].name == "app=web") {
                ++count;
                EXPECT_EQ(out[i].ns, row.appWebNs) << row.label;
            }
        }
        EXPECT_EQ(count, row.appWeb) << row.label;
        std::vector<std::string> names;
        for (const auto& m : out) names.push_back(m.name);
        std::sort(names.begin(), names.end());
        // After sorting, adjacent_find finds any name present twice across the whole vector,
        // pre-existing records included.
        EXPECT_TRUE(std::adjacent_find(names.begin(), names.end()) == names.end()) << row.label << ": a label twice";
    }
}

TEST_F(Resources, StorageClassesClaimsAndGroups) {
    const World& w = world();
    const std::string ns = w.shop;
    K8sCluster k8s("default");
    std::vector<k8s_meta_t> classes;
    ASSERT_FALSE(k8s.DiscoverStorageClass(classes).IsError());
    EXPECT_TRUE(Has(Names(classes), "StorageClass/" + PlainClass() + "/"));

    struct Row {
        const char* label;
        bool helm;
        std::vector<k8s_meta_t> before;
        // A member-function pointer lets one loop drive both DiscoverVolumes and
        // DiscoverConsistencyGroups with the same (namespace, out) call.
        CYmError (K8sCluster::*call)(const std::string&, std::vector<k8s_meta_t>&);
        std::vector<std::string> added;
    };
    // Claim c5 is absent from both claim rows. With helm on, rel-data gives way to its release,
    // listed last; with helm off, it is listed as a claim.
    const std::vector<Row> rows = {
        {"claims: ours left out, owned kept, Helm's as the release", true, {}, &K8sCluster::DiscoverVolumes,
         {"PersistentVolumeClaim/c1/" + ns, "PersistentVolumeClaim/c2/" + ns, "PersistentVolumeClaim/c3/" + ns,
          "PersistentVolumeClaim/c4/" + ns, "PersistentVolumeClaim/c6/" + ns, "HelmChart/rel/" + ns}},
        {"claims without releases", false, {}, &K8sCluster::DiscoverVolumes,
         {"PersistentVolumeClaim/c1/" + ns, "PersistentVolumeClaim/c2/" + ns, "PersistentVolumeClaim/c3/" + ns,
          "PersistentVolumeClaim/c4/" + ns, "PersistentVolumeClaim/c6/" + ns, "PersistentVolumeClaim/rel-data/" + ns}},
        {"groups: g1 once, ours counts", true, {}, &K8sCluster::DiscoverConsistencyGroups,
         {"ConsistentVolumeGroup/g1/" + ns, "ConsistentVolumeGroup/g2/" + ns, "ConsistentVolumeGroup/g3/" + ns}},
        {"groups: a record named g2 blocks it", true, {k8s_meta_t("g2", "Label", "elsewhere")},
         &K8sCluster::DiscoverConsistencyGroups, {"ConsistentVolumeGroup/g1/" + ns, "ConsistentVolumeGroup/g3/" + ns}},
    };
    for (const Row& row : rows) {
        // Holds helm_chart_backup at row.helm while this object lives, which is one loop
        // iteration.
        objtest::Scoped<bool> helm(k8s_config_t::helm_chart_backup, row.helm);
        std::vector<k8s_meta_t> out = row.before;
        CYmError err = (k8s.*row.call)(ns, out);
        ASSERT_FALSE(err.IsError()) << row.label << ": " << Text(err);
        // Only the records appended after row.before are compared, in order.
        EXPECT_EQ(NamesAfter(out, row.before.size()), row.added) << row.label;
    }
}

}  // namespace
