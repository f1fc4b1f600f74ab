// Resource names, restore targets and sizes.
#include "k8s/utils/K8sUtils.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <type_traits>

#include "k8s/utils/kinds/K8sKinds.h"

namespace {

template <typename K>
struct AnyKind : std::true_type {};

// Whether the registry serves `kind` cluster-wide; false for a kind it does not know.
bool RegistryClusterWide(const std::string& kind) {
    bool cluster = false;
    k8s_kinds::Find<AnyKind>(kind, [&](auto entry) {
        using K = typename k8s_kinds::Variants<typename decltype(entry)::type>::First;
        cluster = K::scope == k8s_kinds::Scope::Cluster;
    });
    return cluster;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

typedef unsigned __int128 u128;
const uint64_t kMax = UINT64_MAX;

u128 Pow10(int n) {
    u128 r = 1;
    while (n-- > 0) r *= 10;
    return r;
}

// Saturating multiply: byte counts past 2^64 read as the largest count.
u128 MulSat(u128 a, u128 b) {
    if (a != 0 && b > static_cast<u128>(kMax) / a) return static_cast<u128>(kMax) + 1;
    return a * b;
}

}  // namespace

std::string K8sUtils::FullResourceName(const std::string& ns, const std::string& kind, const std::string& name,
                                       const std::string& extra) {
    std::string out = ns.empty() ? "default" : ns;
    if (!kind.empty()) {
        out += K8S_DELIM;
        out += EndsWith(kind, "List") ? kind.substr(0, kind.size() - 4) : kind;
    }
    out += K8S_DELIM;
    out += name.empty() ? "unknown" : name;
    if (!extra.empty()) {
        out += K8S_DELIM;
        out += extra;
    }
    return out;
}

void K8sUtils::SplitResourceName(const std::string& resourceName, std::string& ns, std::string& kind,
                                 std::string& name, std::string& extra) {
    std::string rest = resourceName;
    size_t pos = rest.find(K8S_DELIM);
    if (pos != std::string::npos) {
        ns = rest.substr(0, pos);
        rest = rest.substr(pos + 1);
    }
    pos = rest.find(K8S_DELIM);
    if (pos != std::string::npos) {
        kind = rest.substr(0, pos);
        rest = rest.substr(pos + 1);
    }
    pos = rest.find(K8S_DELIM);
    if (pos != std::string::npos) {
        name = rest.substr(0, pos);
        extra = rest.substr(pos + 1);
    } else {
        name = rest;
    }
}

std::string K8sUtils::FullName(const std::string& ns, const std::string& name) {
    if (name.empty()) return std::string();
    return (ns.empty() ? std::string("default") : ns) + K8S_APP_DELIM + name;
}

void K8sUtils::SplitName(const std::string& fullName, std::string& ns, std::string& name) {
    size_t pos = fullName.find(K8S_APP_DELIM);
    if (pos == std::string::npos) {
        ns = "default";
        name = fullName;
    } else {
        ns = fullName.substr(0, pos);
        name = fullName.substr(pos + 1);
    }
}

k8s_meta_t K8sUtils::GetRestoreMeta(const std::string& resourceName, const k8s_meta_t& target, bool keepNames) {
    return GetRestoreMeta(resourceName, target, keepNames, std::string());
}

k8s_meta_t K8sUtils::GetRestoreMeta(const std::string& resourceName, const k8s_meta_t& target, bool keepNames,
                                    const std::string& savedNs) {
    std::string ns, kind, name, extra;
    SplitResourceName(resourceName, ns, kind, name, extra);
    k8s_meta_t meta(name, kind, target.ns);
    if (!keepNames) {
        if (kind == target.kind)
            meta.name = target.name;
        else if (kind == "PersistentVolumeClaim")
            meta.name = target.name + "-" + name;
    }
    if (!target.ns.empty()) {
        if (kind == "Namespace")
            meta.name = target.ns;
        // A binding's own name is the source's: a copy restored elsewhere is kept apart from it.
        // Restored where it was saved, the binding is the application's own (gone with it, or
        // still there as that same object), and the name its records know it by.
        else if (kind == "ClusterRoleBinding" && savedNs != target.ns)
            meta.name = target.name + "-" + name;
        // A release's object its chart places in another namespace (a monitor in the
        // monitoring stack's) lives there, wherever the release is restored.
        else if (target.kind == "HelmChart" && !savedNs.empty() && !ns.empty() && ns != savedNs &&
                 !RegistryClusterWide(kind))
            meta.ns = ns;
    }
    return meta;
}

k8s_meta_t K8sUtils::GetRestoreMeta(const std::string& resourceName, const k8s_meta_t& target, bool keepNames,
                                    const std::string& savedNs, const k8s_names_t& bindings) {
    k8s_meta_t meta = GetRestoreMeta(resourceName, target, keepNames, savedNs);
    if (meta.kind != "ClusterRoleBinding") return meta;
    const auto chosen = bindings.find(resourceName);
    if (chosen != bindings.end()) meta.name = chosen->second;
    return meta;
}

std::string K8sUtils::SubjectsNamespace(const std::string& resourceName, const std::string& savedNs) {
    if (!savedNs.empty()) return savedNs;
    std::string ns, kind, name, extra;
    SplitResourceName(resourceName, ns, kind, name, extra);
    return ns;
}

std::string K8sUtils::SavedNamespace(const k8s_manifests_t& set) {
    // The application's own Namespace entry is keyed under itself; a Namespace a release's
    // chart makes is keyed under the release's.
    for (const auto& entry : set) {
        std::string ns, kind, name, extra;
        SplitResourceName(entry.first, ns, kind, name, extra);
        if (kind == "Namespace" && ns == name) return name;
    }
    // A release's set without one (a release of no workload) was saved from the namespace its
    // records, the Secrets Helm keeps it in, live in.
    for (const auto& entry : set) {
        std::string ns, kind, name, extra;
        SplitResourceName(entry.first, ns, kind, name, extra);
        if (kind != "Secret" || entry.second.find("helm.sh/release.v1") == std::string::npos) continue;
        try {
            const YAML::Node type = YAML::Load(entry.second)["type"];
            if (type.IsDefined() && type.IsScalar() && type.Scalar() == "helm.sh/release.v1") return ns;
        } catch (const std::exception&) {
            continue;
        }
    }
    return std::string();
}

uint64_t K8sUtils::K8sSizeToBytes(const std::string& quantity) {
    // <number>[.<fraction>][e<exponent> | <suffix>], as the API server reads quantities.
    size_t i = 0;
    const size_t n = quantity.size();
    if (i < n && quantity[i] == '+') ++i;
    // Thirty digits are more precision than any byte count needs: a longer integer part
    // saturates, further fraction digits are dropped.
    const u128 kDigitLimit = Pow10(30);
    u128 digits = 0;
    int scale = 0;  // digits after the point
    bool any = false;
    for (; i < n && std::isdigit(static_cast<unsigned char>(quantity[i])); ++i) {
        any = true;
        if (digits >= kDigitLimit) return kMax;
        digits = digits * 10 + static_cast<unsigned>(quantity[i] - '0');
    }
    if (i < n && quantity[i] == '.') {
        for (++i; i < n && std::isdigit(static_cast<unsigned char>(quantity[i])); ++i) {
            any = true;
            if (digits >= kDigitLimit) continue;
            digits = digits * 10 + static_cast<unsigned>(quantity[i] - '0');
            ++scale;
        }
    }
    if (!any) return 0;

    const std::string suffix = quantity.substr(i);
    int exp10 = 0;
    u128 binary = 1;
    static const struct {
        const char* text;
        int exp10;
        int shift;
    } kSuffixes[] = {{"", 0, 0},    {"Ki", 0, 10}, {"Mi", 0, 20}, {"Gi", 0, 30}, {"Ti", 0, 40},
                     {"Pi", 0, 50}, {"Ei", 0, 60}, {"n", -9, 0},  {"u", -6, 0},  {"m", -3, 0},
                     {"k", 3, 0},   {"M", 6, 0},   {"G", 9, 0},   {"T", 12, 0},  {"P", 15, 0},
                     {"E", 18, 0}};
    bool known = false;
    for (const auto& s : kSuffixes) {
        if (suffix == s.text) {
            exp10 = s.exp10;
            binary = static_cast<u128>(1) << s.shift;
            known = true;
            break;
        }
    }
    if (!known) {
        // Decimal exponent: e or E followed by a signed integer.
        if (suffix.size() < 2 || (suffix[0] != 'e' && suffix[0] != 'E')) return 0;
        size_t j = 1;
        bool negative = false;
        if (suffix[j] == '+' || suffix[j] == '-') negative = suffix[j++] == '-';
        if (j >= suffix.size()) return 0;
        int e = 0;
        for (; j < suffix.size(); ++j) {
            if (!std::isdigit(static_cast<unsigned char>(suffix[j]))) return 0;
            if (e < 1000) e = e * 10 + (suffix[j] - '0');
        }
        exp10 = negative ? -e : e;
    }

    int net = exp10 - scale;
    u128 value = MulSat(digits, binary);
    if (net >= 0) {
        for (int k = 0; k < net && value <= kMax; ++k) value = MulSat(value, 10);
    } else {
        if (-net > 38) return digits == 0 ? 0 : 1;
        u128 div = Pow10(-net);
        u128 q = value / div;
        if (value % div) ++q;  // a fraction of a byte counts as a whole byte
        value = q;
    }
    return value > kMax ? kMax : static_cast<uint64_t>(value);
}

std::string K8sUtils::BytesToK8sSize(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes);
    static const struct {
        uint64_t unit;
        const char* suffix;
    } kUnits[] = {{1ull << 30, "Gi"}, {1ull << 20, "Mi"}, {1ull << 10, "Ki"}};
    size_t u = 0;
    while (bytes < kUnits[u].unit) ++u;
    const uint64_t unit = kUnits[u].unit;
    const uint64_t whole = bytes / unit, rest = bytes % unit;

    // Six significant digits, as a quantity has always been written here.
    const int intDigits = static_cast<int>(std::to_string(whole).size());
    const int fracDigits = intDigits >= 6 ? 0 : 6 - intDigits;
    const u128 scaled = static_cast<u128>(rest) * Pow10(fracDigits);
    uint64_t frac = static_cast<uint64_t>(scaled / unit);
    const bool exact = scaled % unit == 0;

    if (!exact) {
        // Not exact in this unit: a smaller unit that is exact keeps the size equal ...
        for (size_t v = u + 1; v < sizeof(kUnits) / sizeof(kUnits[0]); ++v)
            if (bytes % kUnits[v].unit == 0) return std::to_string(bytes / kUnits[v].unit) + kUnits[v].suffix;
        // ... otherwise round up: a claim smaller than its data would lose some of it.
        ++frac;
    }
    uint64_t intPart = whole;
    if (fracDigits == 0) {
        intPart += frac;  // frac is 0 or the carried 1
        frac = 0;
    } else if (frac == static_cast<uint64_t>(Pow10(fracDigits))) {
        ++intPart;
        frac = 0;
    }
    std::string out = std::to_string(intPart);
    if (frac != 0) {
        std::string f = std::to_string(frac);
        f.insert(0, static_cast<size_t>(fracDigits) - f.size(), '0');
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out + kUnits[u].suffix;
}
