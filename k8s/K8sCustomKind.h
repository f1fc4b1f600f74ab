// A custom resource that owns workloads is an application of the kind "crd-" followed by its
// definition's name.
#pragma once

#include <cstddef>
#include <string>

namespace k8s_custom {

constexpr char kPrefix[] = "crd-";
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;

inline bool IsCustomKind(const std::string& kind) { return kind.compare(0, kPrefixLength, kPrefix) == 0; }
inline std::string DefinitionOf(const std::string& kind) { return kind.substr(kPrefixLength); }
inline std::string CustomKind(const std::string& definition) { return kPrefix + definition; }

}  // namespace k8s_custom
