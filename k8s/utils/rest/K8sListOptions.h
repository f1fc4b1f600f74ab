// The selectors a list call of the library sets, and the one place that knows where the
// generated list methods take them: after the leading arguments (a namespace; a custom
// resource's plural, group and version), the content type, the raw body and a run of other
// optional parameters whose order differs between the Kubernetes and the OpenShift APIs.
#pragma once

#include <string>
#include <utility>

#include <boost/none.hpp>
#include <boost/optional.hpp>

#include "k8s/utils/rest/K8sClient.h"

struct ListOptions {
    std::string fieldSelector;
    // Present whenever a caller gave one, even empty: a caller's empty selector asks for
    // everything, and the request says so rather than leaving the parameter out.
    boost::optional<std::string> labelSelector;

    static ListOptions ByName(const std::string& name) { return {"metadata.name=" + name, boost::none}; }
    static ListOptions ByLabels(const std::string& labels) { return {"", labels}; }
};

// Kubernetes: pretty, allowWatchBookmarks and continue come before the selectors.
// OpenShift: allowWatchBookmarks and continue only (pretty comes last).
enum class ListOrder { Kubernetes, OpenShift };

namespace k8s_list_detail {
inline boost::optional<std::string> Given(const std::string& text) {
    if (text.empty()) return boost::none;
    return text;
}
}  // namespace k8s_list_detail

// The list method `call` as a callable of (options, leading arguments...) giving its task.
template <ListOrder Order = ListOrder::Kubernetes, typename Call>
auto Listing(Call call) {
    return [call](const ListOptions& options, auto&&... leading) {
        using k8s_list_detail::Given;
        const auto none = boost::none;
        if constexpr (Order == ListOrder::Kubernetes)
            return call(std::forward<decltype(leading)>(leading)..., none, none, none, none, none,
                        Given(options.fieldSelector), options.labelSelector);
        else
            return call(std::forward<decltype(leading)>(leading)..., none, none, none, none,
                        Given(options.fieldSelector), options.labelSelector);
    };
}

// One list call through RestCall, e.g. ListCall(K8S_CALL(core_v1_api, listNamespacedPod),
// ListOptions::ByLabels("app=web"), ns).
template <ListOrder Order = ListOrder::Kubernetes, typename Call, typename... Leading>
auto ListCall(Call call, const ListOptions& options, Leading&&... leading) {
    return RestCall(Listing<Order>(call), options, std::forward<Leading>(leading)...);
}
