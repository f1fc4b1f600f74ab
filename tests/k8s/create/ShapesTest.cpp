// The two Ingress shapes, and the comparison the restore tests rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "k8s/utils/kinds/K8sIngress.h"
#include "tests/k8s/create/CreateTestSupport.h"

namespace createtest {
namespace {

using web::json::value;

// One conversion: from is turned by ToV1 when toV1 is set, otherwise by ToV1beta1, and the result
// must equal to exactly.
struct ShapeCase {
    const char* name;
    bool toV1;
    const char* from;  // YAML
    const char* to;    // YAML, compared whole
};
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

// The cases cover each backend form: a numbered port, a quoted number that must become the number
// 8080, a named port, a service without a port, and a resource backend that moves to
// defaultBackend unchanged. A path without pathType gains ImplementationSpecific, while a given
// pathType is kept. apiVersion is rewritten where the document has one and is not added where it
// has none.
const std::vector<ShapeCase> kShapes = {
    {"NumberedPort", true, "spec: {backend: {serviceName: a, servicePort: 80}}",
     "spec: {defaultBackend: {service: {name: a, port: {number: 80}}}}"},
    {"QuotedNumberedPort", true, "spec: {backend: {serviceName: a, servicePort: '8080'}}",
     "spec: {defaultBackend: {service: {name: a, port: {number: 8080}}}}"},
    {"NamedPort", true, "spec: {backend: {serviceName: a, servicePort: http}}",
     "spec: {defaultBackend: {service: {name: a, port: {name: http}}}}"},
    {"NameWithoutPort", true, "spec: {backend: {serviceName: a}}", "spec: {defaultBackend: {service: {name: a}}}"},
    {"ResourceBackendKept", true, "spec: {backend: {resource: {kind: Bucket, name: b}}}",
     "spec: {defaultBackend: {resource: {kind: Bucket, name: b}}}"},
    {"PathsGetAType", true,
     "spec: {rules: [{http: {paths: [{path: /, backend: {serviceName: a, servicePort: 1}}, "
     "{path: /x, pathType: Exact, backend: {serviceName: b, servicePort: p}}]}}]}",
     "spec: {rules: [{http: {paths: [{path: /, pathType: ImplementationSpecific, backend: {service: {name: a, port: "
     "{number: 1}}}}, {path: /x, pathType: Exact, backend: {service: {name: b, port: {name: p}}}}]}}]}"},
    {"AlreadyV1", true, "apiVersion: networking.k8s.io/v1\nspec: {defaultBackend: {service: {name: a, port: {number: 1}}}}",
     "apiVersion: networking.k8s.io/v1\nspec: {defaultBackend: {service: {name: a, port: {number: 1}}}}"},
    {"ApiVersionFollows", true, "apiVersion: networking.k8s.io/v1beta1\nmetadata: {name: x}",
     "apiVersion: networking.k8s.io/v1\nmetadata: {name: x}"},
    {"BackToV1beta1", false,
     "apiVersion: networking.k8s.io/v1\nspec: {defaultBackend: {service: {name: a, port: {number: 80}}}, rules: "
     "[{host: h, http: {paths: [{path: /, pathType: Prefix, backend: {service: {name: b, port: {name: web}}}}]}}]}",
     "apiVersion: networking.k8s.io/v1beta1\nspec: {backend: {serviceName: a, servicePort: 80}, rules: [{host: h, "
     "http: {paths: [{path: /, pathType: Prefix, backend: {serviceName: b, servicePort: web}}]}}]}"},
    {"NoSpec", false, "metadata: {name: x}", "metadata: {name: x}"},
};

class IngressShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(IngressShapeTest, ConvertsEveryBackend) {
    const ShapeCase& c = GetParam();
    // The conversion works in place on the parsed document.
    value doc = Typed(c.from);
    if (c.toV1)
        k8s_ingress::ToV1(doc);
    else
        k8s_ingress::ToV1beta1(doc);
    // Whole-document equality, unlike Subset, so any leftover field such as the old backend or
    // servicePort fails the case.
    EXPECT_EQ(Typed(c.to), doc) << doc.serialize();
}

// Names each instance after its case, for example
// Ingress/IngressShapeTest.ConvertsEveryBackend/NamedPort.
INSTANTIATE_TEST_SUITE_P(Ingress, IngressShapeTest, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// holds says whether expected must count as a Subset of actual.
struct SubsetCase {
    const char* name;
    const char* expected;
    const char* actual;
    bool holds;
};

// Pins the rules the restore tests depend on. Fields only in actual are ignored, and scalar types
// must match exactly, so '1' differs from 1 and true from 'true'. Every expected field must be
// present, lists must have equal length, and each list element is compared as a subset. Nesting is
// followed to the leaves, and an expected null is met by an absent field.
TEST(SubsetTest, SeesEveryDifferenceOfTheExpectedFields) {
    const std::vector<SubsetCase> cases = {
        {"ServerDefaultsIgnored", "{a: 1}", "{a: 1, b: 2}", true},
        {"QuotedNumberIsNotANumber", "{a: '1'}", "{a: 1}", false},
        {"BooleanIsNotAString", "{a: true}", "{a: 'true'}", false},
        {"MissingField", "{a: 1, c: 3}", "{a: 1}", false},
        {"ListsKeepTheirLength", "{a: [1, 2]}", "{a: [1, 2, 3]}", false},
        {"ListElementsAreSubsets", "{a: [{x: 1}]}", "{a: [{x: 1, y: 2}]}", true},
        {"NestedValue", "{a: {b: {c: x}}}", "{a: {b: {c: y}}}", false},
        {"NullMayBeLeftOut", "{a: null}", "{}", true},
    };
    // Subset's result is cast to bool so it compares with holds, and the case name labels any
    // mismatch.
    for (const auto& c : cases)
        EXPECT_EQ(c.holds, static_cast<bool>(Subset(Typed(c.expected), Typed(c.actual)))) << c.name;
}

}  // namespace
}  // namespace createtest
