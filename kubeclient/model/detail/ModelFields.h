// The templates of the models' object and list fields (declared in ModelBase.h), and
// NQK8S_MODEL_FIELDS, which instantiates them for one model. Included only where models'
// fields are instantiated: Models.cpp for the library's own models.
#pragma once

#include <memory>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kubeclient/model/ModelBase.h"

namespace io {
namespace kubernetes {
namespace client {
namespace model {

template <class M>
std::shared_ptr<M> ModelBase::docModel(std::string_view key) const {
    detail::NodePtr node = docChild(key);
    return node ? std::make_shared<M>(std::move(node)) : nullptr;
}

template <class M>
class ModelBase::ModelListBinding : public detail::Binding {
public:
    std::size_t size() const override { return items.size(); }
    detail::NodePtr elementAt(std::size_t index) const override {
        return items[index] ? items[index]->documentNode() : detail::makeNullNode();
    }
    static std::unique_ptr<detail::Binding> make(std::vector<detail::NodePtr>&& elements) {
        auto binding = std::make_unique<ModelListBinding>();
        binding->items.reserve(elements.size());
        for (auto& element : elements) binding->items.push_back(std::make_shared<M>(std::move(element)));
        return binding;
    }
    std::vector<std::shared_ptr<M>> items;
};

template <class M>
std::vector<std::shared_ptr<M>>& ModelBase::docModelList(std::string_view key) {
    return static_cast<ModelListBinding<M>*>(docBindList(key, typeid(ModelListBinding<M>), &ModelListBinding<M>::make))
        ->items;
}

template <class M>
void ModelBase::docSetModelList(std::string_view key, const std::vector<std::shared_ptr<M>>& value) {
    auto& items = docModelList<M>(key);
    if (&items != &value) items = value;
    docMarkExplicit(key);
}

}  // namespace model
}  // namespace client
}  // namespace kubernetes
}  // namespace io

// The field templates of model M, instantiated for every use of M as an object field or
// as the element of a list field. Written in namespace io::kubernetes::client::model.
#define NQK8S_MODEL_FIELDS(M)                                                                   \
    template std::shared_ptr<M> ModelBase::docModel<M>(std::string_view) const;                 \
    template std::vector<std::shared_ptr<M>>& ModelBase::docModelList<M>(std::string_view);     \
    template void ModelBase::docSetModelList<M>(std::string_view, const std::vector<std::shared_ptr<M>>&);
