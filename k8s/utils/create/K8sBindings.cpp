// The bindings a restore makes: which subjects it moves into the target namespace, and the
// name under which a copy restored elsewhere makes its ClusterRoleBindings.
#include <yaml-cpp/yaml.h>

#include <memory>
#include <set>
#include <string>

#include "k8s/utils/K8sUtils.h"
#include "k8s/utils/kinds/K8sKindCalls.h"
#include "k8s/utils/kinds/K8sKinds.h"
#include "k8s/utils/manifests/K8sYamlEmit.h"
#include "k8s/utils/objects/K8sObjectsDetail.h"
#include "k8s/utils/objects/K8sPacer.h"
#include "k8s/utils/rest/K8sClient.h"

namespace {

std::string Scalar(const YAML::Node& node) { return node.IsDefined() && node.IsScalar() ? node.Scalar() : ""; }

YAML::Node At(const YAML::Node& node, const char* key) {
    if (!node.IsDefined() || !node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    const YAML::Node found = node[key];
    return found.IsDefined() ? found : YAML::Node(YAML::NodeType::Undefined);
}

std::string SubjectKey(const std::string& kind, const std::string& name, const std::string& ns) {
    return kind + "\n" + name + "\n" + ns;
}

// The subjects of a binding's manifest; empty when it does not read.
std::set<std::string> SavedSubjects(const std::string& manifest) {
    std::set<std::string> subjects;
    try {
        const YAML::Node list = At(YAML::Load(manifest), "subjects");
        if (list.IsDefined() && list.IsSequence())
            for (const YAML::Node& subject : list)
                subjects.insert(SubjectKey(Scalar(At(subject, "kind")), Scalar(At(subject, "name")),
                                           Scalar(At(subject, "namespace"))));
    } catch (const std::exception&) {
        subjects.clear();
    }
    return subjects;
}

// Whether the live binding is the copy's of namespace `ns`: it grants to an account of that
// namespace, or binds just what the copy's restore writes (`written`).
bool TheCopys(io::kubernetes::client::model::ClusterRoleBindingV1& live, const std::string& ns,
              const std::set<std::string>& written) {
    std::set<std::string> subjects;
    for (const auto& subject : live.getSubjects()) {
        if (!subject) continue;
        if (!ns.empty() && subject->getNamespace() == ns) return true;
        subjects.insert(SubjectKey(subject->getKind(), subject->getName(), subject->getNamespace()));
    }
    return !written.empty() && subjects == written;
}

}  // namespace

std::string K8sUtils::MovedSubjects(const std::string& manifest, const std::string& from, const std::string& to) {
    try {
        YAML::Node doc = YAML::Load(manifest);
        const std::string saved = from.empty() ? Scalar(At(At(doc, "metadata"), "namespace")) : from;
        if (saved.empty() || saved == to) return manifest;
        YAML::Node subjects = At(doc, "subjects");
        if (!subjects.IsDefined() || !subjects.IsSequence()) return manifest;
        bool moved = false;
        for (YAML::Node subject : subjects) {
            if (Scalar(At(subject, "namespace")) != saved) continue;
            subject["namespace"] = to;
            moved = true;
        }
        return moved ? k8s_manifests_detail::Emitted(doc) + "\n" : manifest;
    } catch (const std::exception&) {
        return manifest;  // its reader tells what is wrong with it
    }
}

CYmError K8sUtils::CopyBindingNames(const k8s_meta_t& app, const k8s_manifests_t& set, k8s_names_t& bindings) {
    namespace kinds = k8s_kinds;
    bindings.clear();
    const std::string savedNs = SavedNamespace(set);
    for (const auto& entry : set) {
        const k8s_meta_t made = GetRestoreMeta(entry.first, app, true, savedNs);
        if (made.kind != kinds::ClusterRoleBinding::name) continue;
        std::string ns, kind, name, extra;
        SplitResourceName(entry.first, ns, kind, name, extra);
        if (made.name == name) continue;  // restored where it was saved: its own name
        const std::set<std::string> written =
            SavedSubjects(MovedSubjects(entry.second, SubjectsNamespace(entry.first, savedNs), app.ns));
        // Copies of one set in several namespaces would all make the first name: each makes
        // its own, and takes again the one it made before.
        const std::string names[] = {made.name, made.name + "-" + app.ns};
        std::string chosen, free;
        for (const auto& candidate : names) {
            const k8s_meta_t meta(candidate, kinds::ClusterRoleBinding::name, "");
            // A look refused is asked again within the call: taken for an answer, it would give
            // the copy another's binding, or none.
            std::shared_ptr<io::kubernetes::client::model::ClusterRoleBindingV1> live;
            CYmError looked = k8s_wait::UntilDone(__FILE__, __LINE__, [&]() {
                live = kinds::Read<kinds::ClusterRoleBinding>(meta);
                if (!live && LastStatus() != 404) return k8s_objects_detail::CannotTell(RJ_LOCATION, meta.kind, meta);
                return CYmError::Success();
            });
            if (looked.IsError()) return looked;
            if (!live) {
                if (free.empty()) free = candidate;
                continue;
            }
            if (TheCopys(*live, app.ns, written)) {
                chosen = candidate;
                break;
            }
        }
        if (chosen.empty()) chosen = free;
        if (chosen.empty())
            return RJErrorUtil::ErrorErrNo(RJ_LOCATION, 22,
                                           "ClusterRoleBinding [%s] of the set cannot be made for namespace [%s]: "
                                           "[%s] and [%s] are there for other namespaces' accounts",
                                           name.c_str(), app.ns.c_str(), names[0].c_str(), names[1].c_str());
        bindings[entry.first] = chosen;
    }
    return CYmError::Success();
}
