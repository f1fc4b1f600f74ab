// A Helm release's set as it is restored into another namespace: the records Helm keeps the
// release in, and the marks by which it knows the release's objects, name the new namespace.
#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>
#include <yaml-cpp/yaml.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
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
#include "k8s/utils/helm/K8sReleaseOutside.h"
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

// The restore's answer for each object a release holds outside its namespace (a kind the
// server serves cluster-wide, or another namespace its chart places it in): the restored
// release's own where nothing is there or what is there carries the release's marks, else its
// holder's. Each object is looked at once per restore step.
class Outside {
public:
    explicit Outside(const k8s_manifests_t& set) : m_scopes(set) {}

    // Where the document's object lives, and whether that is outside namespace `from`. A kind
    // the cluster does not serve fails `strict` (the records the release is restored at);
    // otherwise it is placed as written, in its namespace or the release's.
    CYmError PlaceOf(const YAML::Node& doc, const std::string& from, bool strict, k8s_release::Place& place,
                     bool& outside) {
        place.apiVersion = Scalar(At(doc, "apiVersion"));
        place.kind = Scalar(At(doc, "kind"));
        place.name = Scalar(At(At(doc, "metadata"), "name"));
        const std::string written = Scalar(At(At(doc, "metadata"), "namespace"));
        bool cluster = false;
        CYmError err = m_scopes.ClusterWide(place.apiVersion, place.kind, cluster);
        if (err.IsError()) {
            if (strict || RJErrorUtil::GetErrNo(err) != 22) return err.Push(RJ_LOCATION);
            cluster = false;
        }
        place.ns = cluster ? std::string() : written.empty() ? from : written;
        outside = cluster || place.ns != from;
        return CYmError::Success();
    }

    // Whether the object at `place` is release `release`'s once restored into namespace `ns`;
    // `holder` names the holder of one that is not.
    CYmError Own(const k8s_release::Place& place, const std::string& release, const std::string& ns, bool& own,
                 std::string& holder) {
        auto found = m_looked.find(place);
        if (found == m_looked.end()) {
            k8s_release::Holding holding = k8s_release::Holding::Absent;
            CYmError err = k8s_release::HolderOf(place, release, ns, holding, holder);
            if (err.IsError()) return err.Push(RJ_LOCATION);
            found = m_looked.emplace(place, std::make_pair(holding != k8s_release::Holding::Other, holder)).first;
        }
        own = found->second.first;
        holder = found->second.second;
        return CYmError::Success();
    }

private:
    k8s_release::Scopes m_scopes;
    std::map<k8s_release::Place, std::pair<bool, std::string>> m_looked;
};

// How one record of a release is restored.
struct Move {
    const std::string& release;  // its name
    const std::string& from;     // the namespace it was saved from
    const k8s_meta_t& target;    // the application restored; target.ns is the release's namespace now
    const std::string& savedNs;  // the set's SavedNamespace
    const k8s_names_t& bindings;
    bool latest;  // the revision the release is restored at
};

// The objects of a rendered manifest (Helm's own text, documents and comments as rendered) as
// the release restored by `move` holds them. Those in its namespace, and the subjects of its
// bindings there, move to the target's namespace. Of those outside it, each is the restored
// release's where the restore makes it or finds it marked as the release's, and else left to
// its holder: the records keep its document as comments (HeldDocument), so that helm reaches
// it no more while a backup of the release still carries it. A copy's ClusterRoleBinding is
// always its own, under the name the restore makes it. Nothing else of the text changes.
// `leftOut` tells whether an object was left to its holder.
CYmError MovedManifest(const std::string& text, const Move& move, Outside& outside, std::string& moved,
                       bool& leftOut) {
    const std::string& from = move.from;
    const std::string& to = move.target.ns;
    moved.clear();
    leftOut = false;
    for (const auto& document : Documents(text)) {
        std::string body = document.second;
        const bool held = k8s_release::HeldBody(document.second, body);
        const YAML::Node doc = YAML::Load(body);
        const std::string kind = Scalar(At(doc, "kind"));
        if (!doc.IsDefined() || !doc.IsMap() || kind.empty()) {
            moved += document.first + document.second;
            continue;
        }
        std::vector<std::pair<size_t, std::pair<std::string, std::string>>> edits;  // position, token, written
        const YAML::Node metadata = At(doc, "metadata");
        const YAML::Node ns = At(metadata, "namespace");
        const YAML::Node name = At(metadata, "name");
        k8s_release::Place place;
        bool isOutside = false;
        CYmError err = outside.PlaceOf(doc, from, move.latest, place, isOutside);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        if (isOutside && kind == "ClusterRoleBinding" && from != to && !Scalar(name).empty()) {
            // Only the binding the restore makes for the copy is the copy's own.
            const std::string saved = K8sUtils::FullResourceName(from, kind, Scalar(name));
            const std::string made =
                K8sUtils::GetRestoreMeta(saved, move.target, true, move.savedNs, move.bindings).name;
            if (made != Scalar(name)) EditAt(body, name, Scalar(name), made, edits);
        } else if (isOutside) {
            bool own = false;
            std::string holder;
            err = outside.Own(place, move.release, to, own, holder);
            if (err.IsError()) return err.Push(RJ_LOCATION);
            if (!own) {
                leftOut = true;
                moved += document.first + k8s_release::HeldDocument(body, holder);
                continue;
            }
        }
        // A cluster-wide object a chart writes the namespace on keeps it beside the others.
        if (Scalar(ns) == from && from != to) EditAt(body, ns, from, to, edits);
        if (kind == "ClusterRoleBinding" || kind == "RoleBinding") {
            const YAML::Node subjects = At(doc, "subjects");
            if (subjects.IsDefined() && subjects.IsSequence() && from != to)
                for (const YAML::Node& subject : subjects) {
                    const YAML::Node subjectNs = At(subject, "namespace");
                    if (Scalar(subjectNs) == from) EditAt(body, subjectNs, from, to, edits);
                }
        }
        std::string written = body;
        std::sort(edits.begin(), edits.end());
        for (auto it = edits.rbegin(); it != edits.rend(); ++it)
            written.replace(it->first, it->second.first.size(), it->second.second);
        // A held document whose object is the release's again comes back as the document.
        moved += document.first + (held || !edits.empty() ? written : document.second);
    }
    return CYmError::Success();
}

// A record of the set: its entry, and what it says of the release.
struct Record {
    size_t entry;
    std::string name;   // the release's
    std::string saved;  // the namespace the record gives it
    web::json::value release;
    YAML::Node manifest;
    int64_t version = 0;  // its revision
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

// The release of one record as `move` restores it; `changed` tells whether anything of it did.
CYmError MoveRecord(web::json::value& release, const Move& move, Outside& outside, bool& changed) {
    changed = move.from != move.target.ns;
    release["namespace"] = web::json::value::string(move.target.ns);
    bool leftOut = false;
    std::string moved;
    if (release.has_string_field("manifest")) {
        const std::string manifest = release.at("manifest").as_string();
        CYmError err = MovedManifest(manifest, move, outside, moved, leftOut);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        changed = changed || moved != manifest;
        release["manifest"] = web::json::value::string(moved);
    }
    if (!release.has_array_field("hooks")) return CYmError::Success();
    // A hook of an object left to its holder is not the release's to run either.
    web::json::value kept = web::json::value::array();
    size_t count = 0;
    for (auto& hook : release["hooks"].as_array()) {
        if (hook.is_object() && hook.has_string_field("manifest")) {
            const std::string manifest = hook.at("manifest").as_string();
            CYmError err = MovedManifest(manifest, move, outside, moved, leftOut);
            if (err.IsError()) return err.Push(RJ_LOCATION);
            changed = changed || moved != manifest || leftOut;
            hook["manifest"] = web::json::value::string(moved);
            if (leftOut) continue;
        }
        kept[count++] = hook;
    }
    release["hooks"] = kept;
    return CYmError::Success();
}

}  // namespace

CYmError K8sUtils::MoveHelmRelease(const k8s_meta_t& app, const k8s_manifests_t& saved, k8s_manifests_t& restored,
                                   const k8s_names_t& bindings) {
    const std::string& ns = app.ns;
    std::vector<Record> records;
    // Per release name, the namespace its records were saved from, and its latest revision.
    std::map<std::string, std::string> from;
    std::map<std::string, int64_t> latest;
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
        const int64_t version = record.release.has_number_field("version")
                                    ? record.release.at("version").as_number().to_int64()
                                    : 0;
        if (!latest.count(record.name) || version > latest[record.name]) latest[record.name] = version;
        record.version = version;
        from[record.name] = record.saved;
        records.push_back(std::move(record));
    }

    k8s_manifests_t out = saved;
    const std::string savedNs = SavedNamespace(saved);
    Outside outside(saved);
    for (auto& record : records) {
        const std::string& name = out[record.entry].first;
        const Move move{record.name, record.saved, app, savedNs, bindings, record.version == latest[record.name]};
        bool changed = false;
        CYmError err = MoveRecord(record.release, move, outside, changed);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        // Restored where it was saved, a record whose objects are all the release's is kept byte for byte.
        if (!changed) continue;
        try {
            const std::string inner = ToBase64(Gzip(record.release.serialize()));
            YAML::Node data(ToBase64(inner));
            data.SetTag("!");  // written quoted: a string, whatever it looks like
            record.manifest["data"]["release"] = data;
            out[record.entry].second = k8s_manifests_detail::Emitted(record.manifest) + "\n";
        } catch (const std::exception& e) {
            return Unmovable(RJ_LOCATION, "Secret", name, ns, std::string("cannot be rewritten (") + e.what() + ")");
        }
    }
    // Every object the release installed in its namespace names the release's new namespace,
    // and so does each one outside it that the restored release owns (made by the restore, or
    // found marked as its); one left to its holder keeps its marks.
    std::set<size_t> moved;
    for (const auto& record : records) moved.insert(record.entry);
    for (size_t i = 0; i < out.size() && !from.empty(); ++i) {
        if (moved.count(i)) continue;
        auto& entry = out[i];
        YAML::Node manifest;
        try {
            manifest = YAML::Load(entry.second);
        } catch (const std::exception&) {
            continue;  // the restore's own reader tells what is wrong with it
        }
        YAML::Node annotations = At(At(manifest, "metadata"), "annotations");
        const std::string release = Scalar(At(annotations, kReleaseName));
        const auto saved = from.find(release);
        if (saved == from.end()) continue;
        std::string entryNs, kind, name, extra;
        SplitResourceName(entry.first, entryNs, kind, name, extra);
        k8s_release::Place place;
        bool isOutside = false;
        CYmError err = outside.PlaceOf(manifest, saved->second, false, place, isOutside);
        if (err.IsError()) return err.Push(RJ_LOCATION);
        bool own = false;
        if (!isOutside) {
            own = saved->second != ns && Scalar(At(annotations, kReleaseNamespace)) == saved->second;
        } else if (kind == "ClusterRoleBinding" && saved->second != ns) {
            own = GetRestoreMeta(entry.first, app, true, savedNs, bindings).name != name;
        } else {
            std::string holder;
            err = outside.Own(place, release, ns, own, holder);
            if (err.IsError()) return err.Push(RJ_LOCATION);
            own = own && Scalar(At(annotations, kReleaseNamespace)) != ns;
        }
        if (!own) continue;
        try {
            YAML::Node value(ns);
            if (NeedsQuotes(ns)) value.SetTag("!");
            annotations[kReleaseNamespace] = value;
            entry.second = k8s_manifests_detail::Emitted(manifest) + "\n";
        } catch (const std::exception&) {
            continue;
        }
    }
    restored = std::move(out);
    return CYmError::Success();
}
