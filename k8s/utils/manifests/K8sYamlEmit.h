// YAML written back as it was read: shared by cleansing and by the sources that edit a saved
// manifest; not part of the library's interface.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

namespace k8s_manifests_detail {

// Writes `node` keeping its scalars' meaning: a scalar quoted in the input stays quoted, and
// one holding a YAML 1.1 line break is escaped.
void Emit(YAML::Emitter& out, const YAML::Node& node);
// `node` written by Emit; throws std::runtime_error when the emitter fails.
std::string Emitted(const YAML::Node& node);

}  // namespace k8s_manifests_detail
