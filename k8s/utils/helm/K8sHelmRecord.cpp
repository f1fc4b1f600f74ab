// A Helm release's set as it is restored into another namespace: the records Helm keeps the
// release in, and the marks by which it knows the release's objects, name the new namespace.
#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>
#include <yaml-cpp/yaml.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <type_traits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/kinds/K8sServed.h"
#include "k8s/utils/manifests/K8sYamlEmit.h"

namespace {

// What Helm 3 writes: a Secret of this type per revision, labelled owner=helm and name=<release>,
// whose data "release" is the base64 of the gzip of the release's JSON. The objects it installs
// carry the release's name and namespace in two annotations.
const char kRecordType[] = "helm.sh/release.v1";
const char kReleaseNamespace[] = "meta.helm.sh/release-namespace";
const char kReleaseName[] = "meta.helm.sh/release-name";

YAML::Node At(const YAML::Node& node, const char* key) {
    if (!node.IsDefined() || !node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    const YAML::Node found = node[key];
    return found.IsDefined() ? found : YAML::Node(YAML::NodeType::Undefined);
}

std::string Scalar(const YAML::Node& node) { return node.IsDefined() && node.IsScalar() ? node.Scalar() : ""; }

std::string FromBase64(const std::string& text) {
    const std::vector<unsigned char> bytes = utility::conversions::from_base64(text);
    return std::string(bytes.begin(), bytes.end());
}

std::string ToBase64(const std::string& bytes) {
    return utility::conversions::to_base64(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

bool Gzipped(const std::string& bytes) {
    return bytes.size() > 3 && bytes.compare(0, 3, std::string("\x1f\x8b\x08", 3)) == 0;
}

// windowBits 15 + 16: a gzip stream, as Helm writes and reads it.
constexpr int kGzipWindow = 15 + 16;

// Runs inflate or deflate over the whole of `in` on a stream set up by the caller.
std::string Pump(z_stream& z, const std::string& in, int (*step)(z_streamp, int), int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buffer[16384];
    int rc = Z_OK;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof(buffer);
        rc = step(&z, flush);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buffer, sizeof(buffer) - z.avail_out);
    } while (rc != Z_STREAM_END);
    if (rc != Z_STREAM_END) throw std::runtime_error("its gzip stream is broken");
    return out;
}

// Ends a stream however its user leaves.
struct StreamEnd {
    z_stream& z;
    int (*end)(z_streamp);
    ~StreamEnd() { end(&z); }
};

std::string Gunzip(const std::string& in) {
    z_stream z{};
    if (inflateInit2(&z, kGzipWindow) != Z_OK) throw std::runtime_error("gzip cannot start");
    const StreamEnd ended{z, &inflateEnd};
    return Pump(z, in, &inflate, Z_NO_FLUSH);
}

std::string Gzip(const std::string& in) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip cannot start");
    const StreamEnd ended{z, &deflateEnd};
    return Pump(z, in, &deflate, Z_FINISH);
}

// A word YAML reads as something else than a string unless it is quoted.
bool NeedsQuotes(const std::string& word) {
    if (word.empty() || !std::isalpha(static_cast<unsigned char>(word[0]))) return true;
    std::string lower = word;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* special : {"y", "n", "yes", "no", "on", "off", "true", "false", "null"})
        if (lower == special) return true;
    return false;
}

// A scalar of Helm's text at `node`, reading `from`, to be written `to`: its position and
// the token found there (quotes and all), and what replaces it, quoted as it was quoted.
void EditAt(const std::string& text, const YAML::Node& node, const std::string& from, const std::string& to,
            std::vector<std::pair<size_t, std::pair<std::string, std::string>>>& edits) {
    const int pos = node.Mark().pos;
    if (pos < 0 || static_cast<size_t>(pos) >= text.size())
        throw std::runtime_error("a name or namespace is out of place");
    const char quote = text[pos] == '"' || text[pos] == '\'' ? text[pos] : 0;
    const std::string token = quote ? std::string(1, quote) + from + quote : from;
    if (text.compare(pos, token.size(), token) != 0) throw std::runtime_error("a name or namespace is written oddly");
    const std::string written = quote ? std::string(1, quote) + to + quote : (NeedsQuotes(to) ? "\"" + to + "\"" : to);
    edits.push_back({static_cast<size_t>(pos), {token, written}});
}

// Kinds the API server serves cluster-wide besides those of the library's registry, of its
// own groups (no dot in the group, or one of *.k8s.io).
const char* const kClusterKinds[] = {
    "Node", "ComponentStatus", "ValidatingWebhookConfiguration", "ValidatingAdmissionPolicy",
    "ValidatingAdmissionPolicyBinding", "MutatingAdmissionPolicy", "MutatingAdmissionPolicyBinding",
    "VolumeAttachment", "CSIDriver", "CSINode", "PriorityClass", "RuntimeClass", "IngressClass", "APIService",
    "CertificateSigningRequest", "ClusterTrustBundle", "FlowSchema", "PriorityLevelConfiguration",
    "PodSecurityPolicy", "IPAddress", "ServiceCIDR", "DeviceClass", "StorageVersionMigration", "StorageVersion",
    "ResourceSlice", "VolumeAttributesClass"};

template <typename K>
struct AnyKind : std::true_type {};

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string GroupOf(const std::string& apiVersion) {
    const auto slash = apiVersion.find('/');
    return slash == std::string::npos ? std::string() : apiVersion.substr(0, slash);
}

// Whether objects of a kind live cluster-wide, where a copy in another namespace shares them
// with the source: by the set's definition of a custom kind, the registry's scope of a kind the
// library knows, the API server's own kinds, and else by what the connected cluster serves (a
// definition made apart from the release). A kind nothing tells of is taken for one: a copy's
// records that named it could reach the source's object.
class Scopes {
public:
    explicit Scopes(const k8s_manifests_t& set) {
        for (const auto& entry : set) {
            std::string ns, kind, name, extra;
            K8sUtils::SplitResourceName(entry.first, ns, kind, name, extra);
            if (kind != "CustomResourceDefinition") continue;
            try {
                const YAML::Node spec = At(YAML::Load(entry.second), "spec");
                const std::string defined = Scalar(At(At(spec, "names"), "kind"));
                if (defined.empty()) continue;
                m_known[Scalar(At(spec, "group")) + "/" + defined] = Scalar(At(spec, "scope")) == "Cluster";
            } catch (const std::exception&) {
                continue;  // the restore's own reader tells what is wrong with it
            }
        }
    }

    bool ClusterWide(const std::string& apiVersion, const std::string& kind) {
        const std::string group = GroupOf(apiVersion);
        const auto known = m_known.find(group + "/" + kind);
        if (known != m_known.end()) return known->second;
        bool cluster = false;
        if (k8s_kinds::Find<AnyKind>(kind, [&](auto entry) {
                using K = typename k8s_kinds::Variants<typename decltype(entry)::type>::First;
                cluster = K::scope == k8s_kinds::Scope::Cluster;
            }))
            return cluster;
        if (group.empty() || group.find('.') == std::string::npos || EndsWith(group, ".k8s.io"))
            return std::find_if(std::begin(kClusterKinds), std::end(kClusterKinds),
                                [&](const char* builtIn) { return kind == builtIn; }) != std::end(kClusterKinds);
        k8s_kinds::ServedKind found;
        bool served = false;
        CYmError err = m_discovery.Find(apiVersion, kind, found, served);
        if (err.IsError()) {
            if (!m_failed.IsError()) m_failed = err.Push(RJ_LOCATION);
            return true;
        }
        return m_known[group + "/" + kind] = !served || !found.namespaced;
    }

    // Discovery's first failure: what the copy's records would hold cannot be told.
    const CYmError& Failed() const { return m_failed; }

private:
    std::map<std::string, bool> m_known;  // by "<group>/<kind>"
    k8s_kinds::Discovery m_discovery;
    CYmError m_failed;
};

// Helm's manifest text as its documents, each with the "---" line that opens it (none for the
// text before the first), as helm splits it.
std::vector<std::pair<std::string, std::string>> Documents(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> documents(1);
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        if (line == "---\n" || line == "---")
            documents.emplace_back(line, std::string());
        else
            documents.back().second += line;
        start = end;
    }
    return documents;
}

// The objects of a rendered manifest (Helm's own text, documents and comments as rendered)
// whose metadata gives namespace `from` give the target's namespace instead, as do the
// subjects of a binding in `from`; a ClusterRoleBinding bears the name the restore makes it
// under for the target, of a set saved from `savedNs` (or the one `bindings` holds for it),
// and every other cluster-wide object is left out, being the source's. Nothing else of the
// text changes. `leftOut` tells whether an object was left out.
std::string MovedManifest(const std::string& text, const std::string& from, const k8s_meta_t& target,
                          const std::string& savedNs, const k8s_names_t& bindings, Scopes& scopes,
                          bool& leftOut) {
    const std::string& to = target.ns;
    std::string moved;
    leftOut = false;
    for (const auto& document : Documents(text)) {
        const std::string& body = document.second;
        const YAML::Node doc = YAML::Load(body);
        std::vector<std::pair<size_t, std::pair<std::string, std::string>>> edits;  // position, token, written
        const YAML::Node metadata = At(doc, "metadata");
        const YAML::Node ns = At(metadata, "namespace");
        const std::string kind = Scalar(At(doc, "kind"));
        const YAML::Node name = At(metadata, "name");
        if (doc.IsDefined() && doc.IsMap() && !kind.empty()) {
            if (Scalar(ns) == from) EditAt(body, ns, from, to, edits);
            if (Scalar(ns).empty() && scopes.ClusterWide(Scalar(At(doc, "apiVersion")), kind)) {
                // Only the binding the restore makes for the copy is the copy's own.
                const std::string saved = K8sUtils::FullResourceName(from, kind, Scalar(name));
                const std::string made = K8sUtils::GetRestoreMeta(saved, target, true, savedNs, bindings).name;
                if (kind != "ClusterRoleBinding" || Scalar(name).empty() || made == Scalar(name)) {
                    leftOut = true;
                    continue;
                }
                EditAt(body, name, Scalar(name), made, edits);
            }
        }
        if (kind == "ClusterRoleBinding" || kind == "RoleBinding") {
            const YAML::Node subjects = At(doc, "subjects");
            if (subjects.IsDefined() && subjects.IsSequence())
                for (const YAML::Node& subject : subjects) {
                    const YAML::Node subjectNs = At(subject, "namespace");
                    if (Scalar(subjectNs) == from) EditAt(body, subjectNs, from, to, edits);
                }
        }
        std::string written = body;
        std::sort(edits.begin(), edits.end());
        for (auto it = edits.rbegin(); it != edits.rend(); ++it)
            written.replace(it->first, it->second.first.size(), it->second.second);
        moved += document.first + written;
    }
    return moved;
}

// A record of the set: its entry, and what it says of the release.
struct Record {
    size_t entry;
    std::string name;   // the release's
    std::string saved;  // the namespace the record gives it
    web::json::value release;
    YAML::Node manifest;
};

CYmError Unmovable(const RJCodeLocation& location, const char* kind, const std::string& name,
                   const std::string& ns, const std::string& why) {
    return RJErrorUtil::ErrorErrNo(location, 22,
                                   "Helm release record %s [%s] %s: the release cannot be restored into namespace [%s]",
                                   kind, name.c_str(), why.c_str(), ns.c_str());
}

// The release the Secret record holds, as Helm reads it: base64, gzip when it starts as one,
// JSON. The Secret's data is base64 on top of that.
web::json::value ReadRelease(const YAML::Node& secret) {
    const YAML::Node data = At(At(secret, "data"), "release");
    if (!data.IsDefined() || !data.IsScalar()) throw std::runtime_error("it holds no release");
    std::string bytes = FromBase64(FromBase64(data.Scalar()));
    if (Gzipped(bytes)) bytes = Gunzip(bytes);
    web::json::value release = web::json::value::parse(bytes);
    if (!release.is_object() || !release.has_string_field("namespace") || !release.has_string_field("name"))
        throw std::runtime_error("its release names no name or namespace");
    return release;
}

void MoveRecord(web::json::value& release, const std::string& from, const k8s_meta_t& to,
                const std::string& savedNs, const k8s_names_t& bindings, Scopes& scopes) {
    release["namespace"] = web::json::value::string(to.ns);
    bool leftOut = false;
    if (release.has_string_field("manifest"))
        release["manifest"] = web::json::value::string(
            MovedManifest(release.at("manifest").as_string(), from, to, savedNs, bindings, scopes, leftOut));
    if (!release.has_array_field("hooks")) return;
    // A hook of an object the copy does not own alone is not the copy's to run either.
    web::json::value kept = web::json::value::array();
    size_t count = 0;
    for (auto& hook : release["hooks"].as_array()) {
        if (hook.is_object() && hook.has_string_field("manifest")) {
            hook["manifest"] = web::json::value::string(
                MovedManifest(hook.at("manifest").as_string(), from, to, savedNs, bindings, scopes, leftOut));
            if (leftOut) continue;
        }
        kept[count++] = hook;
    }
    release["hooks"] = kept;
}

}  // namespace

CYmError K8sUtils::MoveHelmRelease(const k8s_meta_t& app, const k8s_manifests_t& saved, k8s_manifests_t& restored,
                                   const k8s_names_t& bindings) {
    const std::string& ns = app.ns;
    std::vector<Record> records;
    // Per release name, the namespace its records were saved from.
    std::map<std::string, std::string> from;
    for (size_t i = 0; i < saved.size(); ++i) {
        std::string savedNs, kind, name, extra;
        SplitResourceName(saved[i].first, savedNs, kind, name, extra);
        if (kind != "Secret" && kind != "ConfigMap") continue;
        YAML::Node manifest;
        try {
            manifest = YAML::Load(saved[i].second);
        } catch (const std::exception&) {
            continue;  // not a record; the restore's own reader tells what is wrong with it
        }
        const YAML::Node labels = At(At(manifest, "metadata"), "labels");
        if (kind == "ConfigMap") {
            // Helm's ConfigMap storage: not read by the library, so not moved.
            if (Scalar(At(labels, "owner")) == "helm" && At(At(manifest, "data"), "release").IsDefined() &&
                savedNs != ns)
                return Unmovable(RJ_LOCATION, "ConfigMap", name, ns, "is kept in a ConfigMap, which is not read");
            continue;
        }
        if (Scalar(At(manifest, "type")) != kRecordType) continue;
        Record record{i, std::string(), std::string(), web::json::value(), manifest};
        try {
            record.release = ReadRelease(manifest);
        } catch (const std::exception& e) {
            if (savedNs == ns) continue;  // kept as it was, where it was
            return Unmovable(RJ_LOCATION, "Secret", name, ns, std::string("does not read (") + e.what() + ")");
        }
        record.name = record.release.at("name").as_string();
        record.saved = record.release.at("namespace").as_string();
        if (record.saved == ns) continue;
        from[record.name] = record.saved;
        records.push_back(std::move(record));
    }

    k8s_manifests_t out = saved;
    const std::string savedNs = SavedNamespace(saved);
    Scopes scopes(saved);
    for (auto& record : records) {
        const std::string& name = out[record.entry].first;
        try {
            MoveRecord(record.release, record.saved, app, savedNs, bindings, scopes);
            const std::string inner = ToBase64(Gzip(record.release.serialize()));
            YAML::Node data(ToBase64(inner));
            data.SetTag("!");  // written quoted: a string, whatever it looks like
            record.manifest["data"]["release"] = data;
            out[record.entry].second = k8s_manifests_detail::Emitted(record.manifest) + "\n";
        } catch (const std::exception& e) {
            return Unmovable(RJ_LOCATION, "Secret", name, ns, std::string("cannot be rewritten (") + e.what() + ")");
        }
    }
    // Every object the release installed in its namespace names the release's new namespace;
    // a cluster-wide one stays the source's, but for the binding the restore makes the copy.
    std::set<size_t> moved;
    for (const auto& record : records) moved.insert(record.entry);
    for (size_t i = 0; i < out.size() && !from.empty(); ++i) {
        if (moved.count(i)) continue;
        auto& entry = out[i];
        try {
            YAML::Node manifest = YAML::Load(entry.second);
            YAML::Node annotations = At(At(manifest, "metadata"), "annotations");
            const auto release = from.find(Scalar(At(annotations, kReleaseName)));
            if (release == from.end() || Scalar(At(annotations, kReleaseNamespace)) != release->second) continue;
            std::string entryNs, kind, name, extra;
            SplitResourceName(entry.first, entryNs, kind, name, extra);
            const bool copys =
                kind == "ClusterRoleBinding" && GetRestoreMeta(entry.first, app, true, savedNs, bindings).name != name;
            if (Scalar(At(At(manifest, "metadata"), "namespace")).empty() &&
                scopes.ClusterWide(Scalar(At(manifest, "apiVersion")), kind) && !copys)
                continue;
            YAML::Node value(ns);
            if (NeedsQuotes(ns)) value.SetTag("!");
            annotations[kReleaseNamespace] = value;
            entry.second = k8s_manifests_detail::Emitted(manifest) + "\n";
        } catch (const std::exception&) {
            continue;  // the restore's own reader tells what is wrong with it
        }
    }
    // Where a kind's scope could not be told, the copy's records could name what is the source's.
    if (scopes.Failed().IsError()) {
        CYmError failed = scopes.Failed();
        return failed.Push(RJ_LOCATION);
    }
    restored = std::move(out);
    return CYmError::Success();
}
