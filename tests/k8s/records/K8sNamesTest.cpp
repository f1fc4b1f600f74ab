/*
 * Tests the name and size helpers. Resource names are joined with K8S_DELIM and split back, and
 * short names are joined with a colon. The tests also cover how a saved resource's name maps to
 * the name it gets on restore, and converting between Kubernetes quantity strings and byte counts
 * both ways. The last test checks a round-trip rule over many byte counts.
 */
#include <gtest/gtest.h>

#include <random>

#include "k8s/utils/K8sUtils.h"

namespace {
// The delimiter as a one-character string, so expected names can be built by concatenation.
const std::string D(1, K8S_DELIM);
}

// Per the table, an empty namespace becomes "default" and a "List" suffix is cut from the kind. A
// bare "List" still keeps both delimiters around its empty kind, while an empty kind drops its
// field and one delimiter. An empty name becomes "unknown", and a non-empty extra is added as a
// fourth field.
TEST(ResourceNames, Full) {
    struct Case {
        std::string ns, kind, name, extra, expected;
    } cases[] = {
        {"", "Pod", "web", "", "default" + D + "Pod" + D + "web"},
        {"shop", "DeploymentList", "web", "", "shop" + D + "Deployment" + D + "web"},
        {"shop", "List", "web", "", "shop" + D + D + "web"},
        {"shop", "Pod", "", "", "shop" + D + "Pod" + D + "unknown"},
        {"shop", "", "web", "", "shop" + D + "web"},
        {"shop", "Pod", "web", "x", "shop" + D + "Pod" + D + "web" + D + "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(K8sUtils::FullResourceName(c.ns, c.kind, c.name, c.extra), c.expected)
            << c.ns << "/" << c.kind << "/" << c.name;
}

TEST(ResourceNames, Split) {
    struct Case {
        std::string text, ns, kind, name, extra;
    } cases[] = {
        {"a" + D + "b" + D + "c" + D + "d" + D + "e", "a", "b", "c", "d" + D + "e"},  // five fields
        {"a" + D + "b" + D + "c", "a", "b", "c", "?"},
        {"a" + D + "c", "a", "?", "c", "?"},  // the empty-kind form
        {"c", "?", "?", "c", "?"},            // only the name is written
    };
    // Each output starts as "?", so a field the text does not hold shows up as "?". Only the
    // fields the text supplies are written. The extra takes everything after the third delimiter,
    // later delimiters included. A two-field text is read as namespace and name.
    for (const auto& c : cases) {
        std::string ns = "?", kind = "?", name = "?", extra = "?";
        K8sUtils::SplitResourceName(c.text, ns, kind, name, extra);
        EXPECT_EQ(ns, c.ns) << c.text;
        EXPECT_EQ(kind, c.kind) << c.text;
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_EQ(extra, c.extra) << c.text;
    }
}

TEST(ResourceNames, ColonForm) {
    // An empty namespace reads as "default", but an empty name gives an empty result rather than
    // "shop:". SplitName cuts at the first colon only, so "web:1" stays whole, and a text without
    // a colon gets the "default" namespace.
    EXPECT_EQ(K8sUtils::FullName("", "web"), "default:web");
    EXPECT_EQ(K8sUtils::FullName("shop", ""), "");
    std::string ns, name;
    K8sUtils::SplitName("shop:web:1", ns, name);
    EXPECT_EQ(ns, "shop");
    EXPECT_EQ(name, "web:1");
    K8sUtils::SplitName("web", ns, name);
    EXPECT_EQ(ns, "default");
    EXPECT_EQ(name, "web");
}

// From the table, claims and ClusterRoleBindings are prefixed with the target's name
// ("web2-data"). The keep flag spares claims but not ClusterRoleBindings. A Deployment takes the
// target's name unless keep is set, and a Namespace becomes the target namespace either way. A
// ConfigMap keeps its name.
TEST(ResourceNames, RestoreMeta) {
    const k8s_meta_t target("web2", "Deployment", "prod");
    struct Case {
        std::string kind, name;
        bool keep;
        std::string expectedName;
    } cases[] = {
        {"PersistentVolumeClaim", "data", false, "web2-data"},
        {"PersistentVolumeClaim", "data", true, "data"},
        {"Deployment", "web", false, "web2"},
        {"Deployment", "web", true, "web"},
        {"Namespace", "shop", false, "prod"},
        {"Namespace", "shop", true, "prod"},
        {"ClusterRoleBinding", "crb", false, "web2-crb"},
        {"ClusterRoleBinding", "crb", true, "web2-crb"},
        {"ConfigMap", "cfg", false, "cfg"},
    };
    for (const auto& c : cases) {
        // The saved names all come from namespace "shop"; every result must move to "prod" with no
        // uid carried over.
        k8s_meta_t m = K8sUtils::GetRestoreMeta(K8sUtils::FullResourceName("shop", c.kind, c.name), target, c.keep);
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_EQ(m.name, c.expectedName) << c.kind << " keep=" << c.keep;
        EXPECT_EQ(m.ns, "prod");
        EXPECT_TRUE(m.uid.empty());
    }
    // Without a target namespace, Namespace and ClusterRoleBinding keep their names.
    k8s_meta_t m = K8sUtils::GetRestoreMeta(K8sUtils::FullResourceName("shop", "Namespace", "shop"),
                                            k8s_meta_t("web2", "Deployment", ""), true);
    EXPECT_EQ(m.name, "shop");
}

// Of a set saved from namespace shop: restored into shop, a ClusterRoleBinding keeps its name;
// restored elsewhere, or of a set that tells no namespace, it is named for the target.
TEST(ResourceNames, RestoreMetaOfASetsOwnNamespace) {
    // A release's chart may make a Namespace of its own, keyed under the release's; it may come
    // first.
    const k8s_manifests_t set = {{K8sUtils::FullResourceName("shop", "Deployment", "web"), ""},
                                 {K8sUtils::FullResourceName("shop", "Namespace", "charts"), ""},
                                 {K8sUtils::FullResourceName("shop", "Namespace", "shop"), ""},
                                 {K8sUtils::FullResourceName("", "ClusterRoleBinding", "crb"), ""},
                                 {K8sUtils::FullResourceName("other", "Namespace", "other"), ""}};
    // The result is "shop" even though the "charts" Namespace comes earlier and "other" also names
    // itself. A set holding only the Deployment gives an empty string.
    EXPECT_EQ(K8sUtils::SavedNamespace(set), "shop");
    EXPECT_EQ(K8sUtils::SavedNamespace(k8s_manifests_t(set.begin(), set.begin() + 1)), "");
    const std::string crb = K8sUtils::FullResourceName("", "ClusterRoleBinding", "crb");
    struct Case {
        const char* what;
        k8s_meta_t target;
        bool keep;
        std::string savedNs;
        std::string kind, expectedName;
    } cases[] = {
        {"in place", k8s_meta_t("web", "Deployment", "shop"), false, "shop", "ClusterRoleBinding", "crb"},
        {"in place, names kept", k8s_meta_t("web", "Deployment", "shop"), true, "shop", "ClusterRoleBinding", "crb"},
        {"in place under another name", k8s_meta_t("web2", "Deployment", "shop"), false, "shop", "ClusterRoleBinding",
         "crb"},
        {"elsewhere", k8s_meta_t("web", "Deployment", "prod"), false, "shop", "ClusterRoleBinding", "web-crb"},
        {"no namespace told", k8s_meta_t("web", "Deployment", "shop"), false, "", "ClusterRoleBinding", "web-crb"},
        {"in place, its claim", k8s_meta_t("web2", "Deployment", "shop"), false, "shop", "PersistentVolumeClaim",
         "web2-data"},
    };
    for (const auto& c : cases) {
        // The ClusterRoleBinding key has no namespace, matching the set above; the other kind is
        // saved under "shop" as "data".
        const std::string name =
            c.kind == "ClusterRoleBinding" ? crb : K8sUtils::FullResourceName("shop", c.kind, "data");
        // The fourth argument is the saved namespace. When it equals the target's namespace the
        // ClusterRoleBinding keeps "crb", whatever the target's name or keep flag. Otherwise, or
        // when it is empty, the binding gets the target's name as a prefix, "web-crb". A claim is
        // prefixed even in place.
        const k8s_meta_t m = K8sUtils::GetRestoreMeta(name, c.target, c.keep, c.savedNs);
        EXPECT_EQ(m.name, c.expectedName) << c.what;
        EXPECT_EQ(m.ns, c.target.ns) << c.what;
        EXPECT_EQ(m.kind, c.kind) << c.what;
    }
}

// Binary suffixes are powers of 1024 and decimal ones powers of 1000; exponent forms are also
// read. Fractions round up: 1.3 × 1024 = 1331.2 gives 1332, and "100m" (0.1) gives 1. Empty,
// unitless, unknown or negative text gives 0, and an overflowing value gives UINT64_MAX.
TEST(Sizes, QuantityToBytes) {
    const uint64_t Ki = 1024, Mi = Ki * 1024, Gi = Mi * 1024, Ti = Gi * 1024;
    struct Case {
        const char* text;
        uint64_t bytes;
    } cases[] = {
        {"1Gi", Gi},          {"1.5Gi", Gi + Gi / 2},  {"500Mi", 500 * Mi},    {"1Ki", Ki},
        {"1Ti", Ti},          {"2Pi", 2 * Ti * 1024},  {"1Ei", Ti * 1024 * 1024}, {"10G", 10000000000ull},
        {"100", 100},         {"5", 5},                {"1k", 1000},          {"1M", 1000000},
        {"1T", 1000000000000ull}, {"1P", 1000000000000000ull}, {"1E", 1000000000000000000ull},
        {"1e9", 1000000000},  {"1E3", 1000},           {"2.5e3", 2500},       {"1.3Ki", 1332},  // rounded up
        {"0.5Ki", 512},       {"100m", 1},             {"", 0},               {"Gi", 0},
        {"abc", 0},           {"10Xi", 0},             {"-1Gi", 0},           {"99999999Ei", UINT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(K8sUtils::K8sSizeToBytes(c.text), c.bytes) << c.text;
}

// Fractions keep about six significant digits, rounded up: 5000000000 / 2^30 = 4.6566128… gives
// "4.65662", and 1025 / 1024 = 1.0009765… gives "1.00098". A count that is a whole multiple of a
// smaller unit is written exactly in that unit ("1025Ki", "1025Mi"). 2^60 comes out in Gi, not in
// exponent form.
TEST(Sizes, BytesToQuantity) {
    const uint64_t Ki = 1024, Mi = Ki * 1024, Gi = Mi * 1024;
    struct Case {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {Gi, "1Gi"},
        {Gi + Gi / 2, "1.5Gi"},
        {1536, "1.5Ki"},
        {5000000000ull, "4.65662Gi"},  // rounded up, never below the byte count
        {1023, "1023"},
        {1025 * Ki, "1025Ki"},         // whole Ki stays exact in a smaller unit
        {Gi + Mi, "1025Mi"},
        {Gi * 1024 * 1024 * 1024, "1073741824Gi"},  // no exponent notation
        {1025, "1.00098Ki"},
    };
    for (const auto& c : cases) EXPECT_EQ(K8sUtils::BytesToK8sSize(c.bytes), c.text) << c.bytes;
}

TEST(Sizes, RoundTripNeverShrinks) {
    // A fixed seed makes the random values the same on every run.
    std::mt19937_64 rng(42);
    std::vector<uint64_t> values;
    for (uint64_t n = 1; n < 5000; ++n) values.push_back(n);
    // Powers of two from 2^10 to 2^63, each also with small and 1024-sized offsets, test unit
    // boundaries; the shifted random values cover magnitudes from small to full 64-bit.
    for (int shift = 10; shift < 64; ++shift)
        for (int64_t d : {-1, 0, 1, 512, 1023, 1024}) values.push_back((1ull << shift) + d);
    for (int i = 0; i < 200000; ++i) values.push_back(rng() >> (rng() % 54));
    for (uint64_t n : values) {
        // Zero is skipped, and the random values can produce it.
        if (n == 0) continue;
        const std::string q = K8sUtils::BytesToK8sSize(n);
        const uint64_t back = K8sUtils::K8sSizeToBytes(q);
        // The text read back must never be smaller than the byte count, so sizes derived from it
        // never shrink. Multiples of 1024 must come back exact, and the text must hold no
        // exponent.
        ASSERT_GE(back, n) << n << " -> " << q;
        if (n % 1024 == 0) {
            ASSERT_EQ(back, n) << n << " -> " << q;
        }
        ASSERT_EQ(q.find('e'), std::string::npos) << n << " -> " << q;
    }
}
