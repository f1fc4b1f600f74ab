/*
 * Appends a reference unless one with the same kind, name and namespace is already there.
 */
#include "k8s/utils/rest/K8sListHelpers.h"

void AddK8sItem(const k8s_meta_t& item, std::vector<k8s_meta_t>& out) {
    if (!k8s_list_detail::Contains(out, item.kind, item.name, item.ns)) out.push_back(item);
}
