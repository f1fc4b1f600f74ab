// The kinds the existence probe and the deletion know, as the test makes them: where they are
// listed, and a small valid object of each.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace objtest {

struct KindCase {
    std::string kind;
    bool namespaced;
    std::string collection;  // API path of the kind's collection, "$NS" for the namespace
    std::string body;        // JSON of one object, "$NAME" and "$NS" filled in
    bool handsBack;          // whether the probe hands the object it found back
    // The object's name; most kinds take any unique name.
    std::function<std::string()> makeName;
};

inline void PrintTo(const KindCase& k, std::ostream* out) { *out << k.kind; }

// Every kind of the probe's table but the snapshot kinds, in its order.
const std::vector<KindCase>& ProbeKinds();
// The snapshot kinds in the given version ("v1", "v1beta1", "v1alpha1").
std::vector<KindCase> SnapshotKinds(const std::string& version);

const KindCase& KindNamed(const std::string& kind);

// The object's own path.
std::string ObjectPath(const KindCase& k, const std::string& name, const std::string& ns);
std::string CollectionPath(const KindCase& k, const std::string& ns);
// Creates one object of the kind; returns its name.
std::string Make(const KindCase& k, const std::string& ns);

}  // namespace objtest
