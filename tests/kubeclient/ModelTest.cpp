// The model engine without a server: JSON text, documents, schema conversion, the
// sharing rules of the typed views, and whole real-world objects through fromJson and
// toJson.
// gtest first: cpprestsdk defines a macro U that gtest's templates cannot take.
#include <gtest/gtest.h>

#include "kubeclient/model/Models.h"
#include "kubeclient/model/detail/Node.h"
#include "kubeclient/model/detail/Schema.h"
#include "tests/kubeclient/JsonCompare.h"
#include "tests/kubeclient/TestData.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace model = io::kubernetes::client::model;
using model::detail::Node;
using web::json::value;

namespace {

// ---- JSON text ----

struct TextCase {
    // name labels each failure message and, once every character that is not a letter or digit
    // becomes an underscore, names the generated test, so no two names may end up alike after that
    // replacement.
    const char* name;
    const char* text;
    const char* compact;  // null: the text must be refused
};

class JsonTextTest : public ::testing::TestWithParam<TextCase> {};

// A row must either fail to parse with std::invalid_argument or give the value of its compact text
// by both ways out: the node's own serialize after deepCopy, and toJson through cpprest.
TEST_P(JsonTextTest, ParsesOrRefuses) {
    const TextCase& c = GetParam();
    if (!c.compact) {
        // The text goes in as a std::string, so the empty row hands the parser a string of length
        // zero, which must be refused like the broken ones.
        EXPECT_THROW(Node::parse(std::string(c.text)), std::invalid_argument) << c.name;
        return;
    }
    auto node = Node::parse(std::string(c.text));
    // Untouched text goes out as it came; a document read through goes out compact.
    std::string whole = node->deepCopy()->serialize();
    // Both sides go through canonical, so spacing, key order and how a number is written do not
    // count: "e":1e3 parses as the double 1000, which is whole and below 9e15, so canonical writes
    // 1000, the same as the compact text.
    EXPECT_EQ(nqtest::canonical(value::parse(whole)), nqtest::canonical(value::parse(c.compact))) << c.name;
    EXPECT_EQ(nqtest::canonical(node->toJson()), nqtest::canonical(value::parse(c.compact))) << c.name;
}

// The numbers row holds 123456789012345678, more digits than a double keeps exactly; canonical
// writes an integer number through to_int64, so a reader that lost digits shows up as a mismatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTextTest,
    ::testing::Values(
        TextCase{"object", R"( {"a" : 1, "b":[true,false,null], "c":{"d":"e"}} )",
                 R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})"},
        TextCase{"numbers", R"({"i":-12,"z":0,"d":2.5,"e":1e3,"big":123456789012345678,"neg":-0.25})",
                 R"({"i":-12,"z":0,"d":2.5,"e":1000,"big":123456789012345678,"neg":-0.25})"},
        TextCase{"escapes", R"({"s":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00"})", "{\"s\":\"a\\\"b\\\\c/d\\n\\t\xc3\xa9\xf0\x9f\x98\x80\"}"},
        TextCase{"nested arrays", R"([[1,[2,[3]]],{}])", R"([[1,[2,[3]]],{}])"},
        TextCase{"top-level scalar", R"("text")", R"("text")"},
        TextCase{"braces inside strings", R"({"a":"}]{[","b":["]"]})", R"({"a":"}]{[","b":["]"]})"},
        TextCase{"empty", "", nullptr}, TextCase{"truncated object", R"({"a":1)", nullptr},
        TextCase{"trailing comma", R"({"a":1,})", nullptr}, TextCase{"bare word", R"({"a":yes})", nullptr},
        TextCase{"leading zero", R"({"a":01})", nullptr}, TextCase{"unquoted key", R"({a:1})", nullptr},
        TextCase{"control character", "{\"a\":\"x\ny\"}", nullptr},
        TextCase{"bad escape", R"({"a":"\q"})", nullptr}, TextCase{"two values", R"({} {})", nullptr},
        TextCase{"unterminated string", R"({"a":"abc})", nullptr}),
    [](const ::testing::TestParamInfo<TextCase>& info) {
        // gtest takes only letters, digits and underscores in a parameter's name: "braces inside
        // strings" becomes braces_inside_strings.
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// The list view reads what it is asked for from the parsed node: the first pod has no status, so
// its getStatus view is empty, while the second holds phase Running.
TEST(Document, ListIsReadOnlyAsFarAsAsked) {
    auto node = Node::parse(R"({"kind":"PodList","items":[{"metadata":{"name":"a","labels":{"x":"1"}},"spec":{"containers":[]}},)"
                            R"({"metadata":{"name":"b"},"status":{"phase":"Running"}}]})");
    model::PodListV1 list(node);
    EXPECT_EQ(list.getKind(), "PodList");
    // A reference, not a copy: the pop_back below removes the second pod from the list's own
    // vector, so toJson then holds one item.
    auto& items = list.getItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->getMetadata()->getName(), "a");
    EXPECT_EQ(items[0]->getMetadata()->getLabels().at("x"), "1");
    EXPECT_FALSE(items[0]->getStatus());
    ASSERT_TRUE(items[1]->getStatus());
    EXPECT_EQ(items[1]->getStatus()->getPhase(), "Running");
    // The same vector on every call: changes through it are the list's.
    EXPECT_EQ(&items, &list.getItems());
    items.pop_back();
    EXPECT_EQ(list.toJson().at("items").size(), 1u);
}

// Two hundred renamed copies of the statefulset fixture make one list; the typed reads and a whole
// comparison with the source text must both agree with what cpprest's parser makes of it.
TEST(Document, LargeListReadsAsTheWholeParserReadsIt) {
    // Items large enough that the reader jumps over them by the check's index.
    std::string item = readData("statefulset.json");
    std::string text = R"({"kind":"StatefulSetList","items":[)";
    for (int i = 0; i < 200; ++i) {
        std::string copy = item;
        // Thirteen is the length of pg-postgresql, so only the first such name followed by quote
        // and comma is replaced and the quote and comma stay: copy 7 gets set-7. If the fixture
        // lacks that text, find gives npos and replace throws std::out_of_range.
        copy.replace(copy.find("pg-postgresql\","), 13, "set-" + std::to_string(i));
        // A comma goes before every item but the first, so the list stays valid JSON.
        text += (i ? "," : "") + copy;
    }
    text += "]}";
    model::StatefulSetListV1 list(Node::parse(text));
    auto& items = list.getItems();
    ASSERT_EQ(items.size(), 200u);
    EXPECT_EQ(items[199]->getMetadata()->getName(), "set-199");
    // An item from the middle is read down to its claim template, whose storage class must match
    // the fixture's gp3.
    EXPECT_EQ(items[7]->getSpec()->getVolumeClaimTemplates()[0]->getSpec()->getStorageClassName(), "gp3");
    // difference walks both values and gives the path of the first mismatch, such as
    // $.items[3].metadata.name, or an empty string when the output equals the parsed source apart
    // from key order and number form.
    std::string difference = nqtest::difference(value::parse(text), list.toJson());
    EXPECT_TRUE(difference.empty()) << difference;
}

// Four threads read and serialize the same 300 pods at once; each counts a pod with phase Running
// and a nonempty name, so the total must be 4 × 300 = 1200.
TEST(Document, ManyThreadsReadOneDocument) {
    std::string text = R"({"items":[)";
    for (int i = 0; i < 300; ++i)
        text += (i ? "," : "") + std::string(R"({"metadata":{"name":"p)") + std::to_string(i) +
                R"(","labels":{"a":"b"}},"status":{"phase":"Running","containerStatuses":[{"ready":true}]}})";
    text += "]}";
    model::PodListV1 list(Node::parse(text));
    auto items = list.getItems();  // a copy of the views: the threads share the documents only
    std::vector<std::thread> threads;
    std::atomic<int> seen{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (auto& item : items) {
                if (item->getStatus()->getPhase() == "Running" && !item->getMetadata()->getName().empty()) ++seen;
                // The serialized text is dropped; the call makes output run alongside the getters
                // of the other threads.
                item->serialize();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.load(), 1200);
}

// Quoting decides the type: a bare 1, true or 2.5 stays a number or boolean, '1' and 'true' stay
// text, ~ becomes null. The check compares exact serialized text rather than canonical forms, so
// key order counts too; the keys a to h are already in sorted order.
TEST(Document, YamlScalarsAreTypedAsYamlReadsThem) {
    auto node = Node::parseYaml("a: 1\nb: '1'\nc: true\nd: 'true'\ne: ~\nf: 2.5\ng: text\nh: [x, 3]\n");
    EXPECT_EQ(node->toJson().serialize(),
              value::parse(R"({"a":1,"b":"1","c":true,"d":"true","e":null,"f":2.5,"g":"text","h":["x",3]})")
                  .serialize());
    // An unclosed flow sequence must be refused with std::invalid_argument, as broken JSON text
    // is.
    EXPECT_THROW(Node::parseYaml("a: [1, 2"), std::invalid_argument);
}

// ---- schema conversion ----

struct ConversionCase {
    const char* name;
    // A factory rather than a model: each test run builds a new empty model, so no row sees
    // another row's fields.
    std::function<std::shared_ptr<model::ModelBase>()> make;
    const char* input;     // JSON given to fromJson
    const char* expected;  // what toJson gives back; null: fromJson must throw
};

class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

// Each field converts by the type the schema gives it: a string of digits becomes an integer where
// an integer is expected and stays text in a string field. A failing row may throw any
// std::exception, not only std::invalid_argument.
TEST_P(ConversionTest, ConvertsByTheFieldsType) {
    const ConversionCase& c = GetParam();
    auto m = c.make();
    if (!c.expected) {
        EXPECT_THROW(m->fromJson(value::parse(c.input)), std::exception) << c.name;
        return;
    }
    m->fromJson(value::parse(c.input));
    EXPECT_EQ(nqtest::canonical(m->toJson()), nqtest::canonical(value::parse(c.expected))) << c.name;
}

// make<M>() gives a callable that builds a new M on each call, so a row can name a model type
// without building the model when the suite is set up.
template <class M>
std::function<std::shared_ptr<model::ModelBase>()> make() {
    return [] { return std::make_shared<M>(); };
}

// "3" and 3.0 both become 3 in an integer field; an int-or-string field takes "8080" as 8080 but
// keeps "https" and "25%"; labels, quantities and unknown fields keep their text; null stays null.
// The last five rows give a value the field's type cannot take, such as "3.5" for an integer or {}
// for an int-or-string.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionTest,
    ::testing::Values(
        ConversionCase{"replicas", make<model::DeploymentV1>(), R"({"spec":{"replicas":"3"}})",
                       R"({"spec":{"replicas":3}})"},
        ConversionCase{"negative integer", make<model::PodV1>(),
                       R"({"spec":{"securityContext":{"runAsUser":"-1"}}})",
                       R"({"spec":{"securityContext":{"runAsUser":-1}}})"},
        ConversionCase{"integral number for an integer", make<model::DeploymentV1>(),
                       R"({"spec":{"replicas":3.0}})", R"({"spec":{"replicas":3}})"},
        ConversionCase{"container port and boolean", make<model::PodV1>(),
                       R"({"spec":{"containers":[{"name":"c","ports":[{"containerPort":"80"}],"stdin":"true",)"
                       R"("volumeMounts":[{"name":"v","mountPath":"/d","readOnly":"false"}]}]}})",
                       R"({"spec":{"containers":[{"name":"c","ports":[{"containerPort":80}],"stdin":true,)"
                       R"("volumeMounts":[{"name":"v","mountPath":"/d","readOnly":false}]}]}})"},
        ConversionCase{"int-or-string of digits", make<model::ServiceV1>(),
                       R"({"spec":{"ports":[{"port":"80","targetPort":"8080"},{"port":"443","targetPort":"https"}]}})",
                       R"({"spec":{"ports":[{"port":80,"targetPort":8080},{"port":443,"targetPort":"https"}]}})"},
        ConversionCase{"int-or-string percentage", make<model::DeploymentV1>(),
                       R"({"spec":{"strategy":{"rollingUpdate":{"maxSurge":"25%","maxUnavailable":"1"}}}})",
                       R"({"spec":{"strategy":{"rollingUpdate":{"maxSurge":"25%","maxUnavailable":1}}}})"},
        ConversionCase{"label stays text", make<model::PodV1>(),
                       R"({"metadata":{"labels":{"enabled":"true","n":"3"},"generation":"2"}})",
                       R"({"metadata":{"labels":{"enabled":"true","n":"3"},"generation":2}})"},
        ConversionCase{"quantity stays text", make<model::PersistentVolumeClaimV1>(),
                       R"({"spec":{"resources":{"requests":{"storage":"1"}}}})",
                       R"({"spec":{"resources":{"requests":{"storage":"1"}}}})"},
        ConversionCase{"unknown field kept as is", make<model::PodV1>(), R"({"spec":{"futureField":"7"}})",
                       R"({"spec":{"futureField":"7"}})"},
        ConversionCase{"null kept", make<model::PodV1>(), R"({"spec":{"priority":null}})",
                       R"({"spec":{"priority":null}})"},
        ConversionCase{"snapshot readyToUse", make<model::VolumeSnapshotV1>(),
                       R"({"status":{"readyToUse":"true","restoreSize":"1Gi"}})",
                       R"({"status":{"readyToUse":true,"restoreSize":"1Gi"}})"},
        ConversionCase{"snapshot content sizes", make<model::VolumeSnapshotContentV1beta1>(),
                       R"({"status":{"creationTime":"1700000000000000000","restoreSize":"1073741824"}})",
                       R"({"status":{"creationTime":1700000000000000000,"restoreSize":1073741824}})"},
        ConversionCase{"alpha content source", make<model::VolumeSnapshotContentV1alpha1>(),
                       R"({"spec":{"csiVolumeSnapshotSource":{"restoreSize":"5"}}})",
                       R"({"spec":{"csiVolumeSnapshotSource":{"restoreSize":5}}})"},
        ConversionCase{"deployment config", make<model::DeploymentConfigV1OpenShift>(),
                       R"({"spec":{"replicas":"2","strategy":{"rollingParams":{"maxSurge":"25%","timeoutSeconds":"600"}},)"
                       R"("template":{"spec":{"containers":[{"name":"c","tty":"false"}]}}}})",
                       R"({"spec":{"replicas":2,"strategy":{"rollingParams":{"maxSurge":"25%","timeoutSeconds":600}},)"
                       R"("template":{"spec":{"containers":[{"name":"c","tty":false}]}}}})"},
        ConversionCase{"route", make<model::RouteV1OpenShift>(),
                       R"({"spec":{"port":{"targetPort":"8080"},"to":{"kind":"Service","name":"s","weight":"100"}}})",
                       R"({"spec":{"port":{"targetPort":8080},"to":{"kind":"Service","name":"s","weight":100}}})"},
        ConversionCase{"ingress v1beta1", make<model::IngressV1beta1Networking>(),
                       R"({"spec":{"rules":[{"http":{"paths":[{"backend":{"serviceName":"s","servicePort":"80"}}]}}]}})",
                       R"({"spec":{"rules":[{"http":{"paths":[{"backend":{"serviceName":"s","servicePort":80}}]}}]}})"},
        ConversionCase{"ingress v1", make<model::IngressV1>(),
                       R"({"spec":{"defaultBackend":{"service":{"name":"s","port":{"number":"80"}}}}})",
                       R"({"spec":{"defaultBackend":{"service":{"name":"s","port":{"number":80}}}}})"},
        ConversionCase{"crd schema numbers", make<model::CustomResourceDefinitionV1>(),
                       R"({"spec":{"versions":[{"name":"v1","served":"true","schema":{"openAPIV3Schema":{"properties":)"
                       R"({"n":{"minimum":"1.5","maxLength":"3"}}}}}]}})",
                       R"({"spec":{"versions":[{"name":"v1","served":true,"schema":{"openAPIV3Schema":{"properties":)"
                       R"({"n":{"minimum":1.5,"maxLength":3}}}}}]}})"},
        ConversionCase{"word for an integer", make<model::DeploymentV1>(), R"({"spec":{"replicas":"three"}})",
                       nullptr},
        ConversionCase{"fraction for an integer", make<model::DeploymentV1>(), R"({"spec":{"replicas":"3.5"}})",
                       nullptr},
        ConversionCase{"word for a boolean", make<model::PodV1>(),
                       R"({"spec":{"containers":[{"name":"c","tty":"maybe"}]}})", nullptr},
        ConversionCase{"boolean for an integer", make<model::DeploymentV1>(), R"({"spec":{"replicas":true}})",
                       nullptr},
        ConversionCase{"object for an int-or-string", make<model::ServiceV1>(),
                       R"({"spec":{"ports":[{"targetPort":{}}]}})", nullptr}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) {
        // Named as in the JSON text suite: "int-or-string of digits" becomes
        // int_or_string_of_digits.
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// ---- YAML read by the schema ----

struct YamlCase {
    const char* name;
    std::function<std::shared_ptr<model::ModelBase>()> make;
    const char* yaml;      // given to fromYaml
    const char* expected;  // what toJson gives back; null: fromYaml must throw
};

class YamlConversionTest : public ::testing::TestWithParam<YamlCase> {};

// A field the schema types is converted from the YAML text whether quoted or not, while an untyped
// one keeps the type YAML reading gives; a failure here must be std::invalid_argument, syntax
// errors included.
TEST_P(YamlConversionTest, TypedFieldsByTheSchemaOthersByYaml) {
    const YamlCase& c = GetParam();
    auto m = c.make();
    if (!c.expected) {
        EXPECT_THROW(m->fromYaml(c.yaml), std::invalid_argument) << c.name;
        return;
    }
    m->fromYaml(c.yaml);
    EXPECT_EQ(nqtest::canonical(m->toJson()), nqtest::canonical(value::parse(c.expected))) << c.name;
}

// In a string field version: 1.10 stays "1.10", not the number 1.1, and 007 stays "007"; in an
// unknown field 0x1F becomes 31 and '5' stays "5". For model::Object, with no schema, bare on and
// quoted 'on' both come out as "on".
INSTANTIATE_TEST_SUITE_P(
    Cases, YamlConversionTest,
    ::testing::Values(
        YamlCase{"typed fields quoted or not", make<model::DeploymentV1>(),
                 "spec:\n  replicas: '3'\n  paused: \"true\"\n  minReadySeconds: 5\n",
                 R"({"spec":{"replicas":3,"paused":true,"minReadySeconds":5}})"},
        YamlCase{"string fields keep the text as written", make<model::PodV1>(),
                 "metadata:\n  labels: {version: 1.10, on: yes, n: 007}\nspec:\n  nodeName: 0x1F\n",
                 R"({"metadata":{"labels":{"version":"1.10","on":"yes","n":"007"}},"spec":{"nodeName":"0x1F"}})"},
        YamlCase{"unknown fields keep YAML's types", make<model::PodV1>(),
                 "spec:\n  future: {a: 5, b: '5', c: true, d: 1.5, e: ~, f: 0x1F, g: [1, x]}\n",
                 R"({"spec":{"future":{"a":5,"b":"5","c":true,"d":1.5,"e":null,"f":31,"g":[1,"x"]}}})"},
        YamlCase{"newer fields in lists", make<model::DeploymentV1>(),
                 "spec:\n  template:\n    spec:\n      topologySpreadConstraints:\n      - {maxSkew: '1', minDomains: '2'}\n"
                 "      containers:\n      - name: c\n        lifecycle: {preStop: {sleep: {seconds: '5'}}}\n",
                 R"({"spec":{"template":{"spec":{"topologySpreadConstraints":[{"maxSkew":1,"minDomains":2}],)"
                 R"("containers":[{"name":"c","lifecycle":{"preStop":{"sleep":{"seconds":5}}}}]}}}})"},
        YamlCase{"int-or-string", make<model::StatefulSetV1>(),
                 "spec:\n  updateStrategy: {rollingUpdate: {maxUnavailable: '2', partition: 1}}\n",
                 R"({"spec":{"updateStrategy":{"rollingUpdate":{"maxUnavailable":2,"partition":1}}}})"},
        YamlCase{"typed fields in a map of objects, free ones by YAML", make<model::CustomResourceDefinitionV1>(),
                 "spec:\n  versions:\n  - name: v1\n    served: 'true'\n    schema:\n      openAPIV3Schema:\n"
                 "        properties:\n          size:\n            maxLength: '3'\n            default: 5\n"
                 "            enum: [1, '2']\n            x-kubernetes-validations:\n"
                 "            - {rule: self > 0, optionalOldSelf: 'true'}\n",
                 R"({"spec":{"versions":[{"name":"v1","served":true,"schema":{"openAPIV3Schema":{"properties":)"
                 R"({"size":{"maxLength":3,"default":5,"enum":[1,"2"],"x-kubernetes-validations":)"
                 R"([{"rule":"self > 0","optionalOldSelf":true}]}}}}}]}})"},
        YamlCase{"a model without a schema", make<model::Object>(), "a: 1\nb: '1'\nc: [on, 'on']\n",
                 R"({"a":1,"b":"1","c":["on","on"]})"},
        YamlCase{"a word for an integer", make<model::DeploymentV1>(), "spec:\n  replicas: three\n", nullptr},
        YamlCase{"no mapping", make<model::DeploymentV1>(), "- a\n", nullptr},
        YamlCase{"not YAML", make<model::DeploymentV1>(), "spec: [a\n", nullptr}),
    [](const ::testing::TestParamInfo<YamlCase>& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(Conversion, TextThatIsNotYamlIsASyntaxError) {
    model::DeploymentV1 d;
    d.fromYaml("spec:\n  replicas: 1\n");
    // The "not YAML" row passes with std::invalid_argument and this line with
    // model::YamlSyntaxError for the same text; since EXPECT_THROW also matches derived types,
    // both hold together only if YamlSyntaxError derives from std::invalid_argument.
    EXPECT_THROW(d.fromYaml("spec: [a\n"), model::YamlSyntaxError);
    EXPECT_THROW(d.fromYaml("spec:\n  replicas: x\n"), std::invalid_argument);
    // Neither failed call changed the model: replicas still holds the 1 of the first read, so a
    // fromYaml that throws leaves the earlier fields in place.
    EXPECT_EQ(d.getSpec()->getReplicas(), 1);
}

TEST(Conversion, FailedFromJsonLeavesTheModelAsItWas) {
    model::DeploymentV1 d;
    d.fromJson(value::parse(R"({"spec":{"replicas":1}})"));
    // "x" cannot become the integer replicas, and the 1 read before must survive the throw.
    EXPECT_THROW(d.fromJson(value::parse(R"({"spec":{"replicas":"x"}})")), std::invalid_argument);
    EXPECT_EQ(d.getSpec()->getReplicas(), 1);
}

// Both ways into a field, the generic setField and the typed setter, convert through the schema:
// "443" and "8443" come out as numbers.
TEST(Conversion, SetFieldConvertsByTheSchema) {
    model::ServicePortV1 port;
    port.setField("port", value::string("443"));
    port.setTargetPort(value::string("8443"));
    EXPECT_EQ(port.toJson().serialize(), R"({"port":443,"targetPort":8443})");
}

// gtest evaluates a streamed message only when the check fails, so front() is called only on a
// nonempty list.
TEST(Conversion, EveryTypeTheTableNamesIsDefined) {
    EXPECT_TRUE(model::detail::unresolvedSchemaTypes().empty())
        << "first unresolved: " << model::detail::unresolvedSchemaTypes().front();
    // findSchemaType must know each of these names, which span core, snapshot, OpenShift and
    // networking types.
    for (const char* type : {"V1Pod", "V1Deployment", "V1Subject", "V1SleepAction", "SnapshotV1VolumeSnapshot",
                             "SnapshotV1alpha1VolumeSnapshot", "OsV1DeploymentConfig", "OsV1Route",
                             "NetworkingV1beta1Ingress"})
        EXPECT_NE(model::detail::findSchemaType(type), nullptr) << type;
}

// ---- typed views ----

struct PresenceCase {
    const char* name;
    const char* json;
    bool hasStatus;
};

class PresenceTest : public ::testing::TestWithParam<PresenceCase> {};

// A status given as an empty object counts as present, while one absent or null counts as absent;
// the view's bool and statusIsSet must agree in all four rows.
TEST_P(PresenceTest, SubModelIsEmptyExactlyWhenAbsent) {
    model::PodV1 pod;
    pod.fromJson(value::parse(GetParam().json));
    EXPECT_EQ(static_cast<bool>(pod.getStatus()), GetParam().hasStatus) << GetParam().name;
    EXPECT_EQ(pod.statusIsSet(), GetParam().hasStatus) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Cases, PresenceTest,
                         ::testing::Values(PresenceCase{"absent", R"({"spec":{}})", false},
                                           PresenceCase{"null", R"({"status":null})", false},
                                           PresenceCase{"empty object", R"({"status":{}})", true},
                                           PresenceCase{"filled", R"({"status":{"phase":"Running"}})", true}));

// A setter keeps the caller's shared object rather than a copy of its state at the call, so
// changes made through it afterwards appear in the parent's JSON.
TEST(Views, SettersKeepTheCallersObject) {
    model::PodV1 pod;
    auto meta = std::make_shared<model::ObjectMetaV1>();
    pod.setMetadata(meta);
    meta->setName("later");  // after the setter: still shows in the parent
    auto spec = std::make_shared<model::PodSpecV1>();
    pod.setSpec(spec);
    auto container = std::make_shared<model::ContainerV1>();
    // getContainers hands out the spec's own vector, so the container pushed here, and the port
    // pushed into its list, belong to the pod.
    spec->getContainers().push_back(container);
    container->setName("c1");
    container->getPorts().push_back(std::make_shared<model::ContainerPortV1>());
    container->getPorts()[0]->setContainerPort(80);
    EXPECT_EQ(pod.toJson().serialize(),
              R"({"metadata":{"name":"later"},"spec":{"containers":[{"name":"c1","ports":[{"containerPort":80}]}]}})");
    // A getter's view writes into the same document.
    pod.getMetadata()->setNamespace("ns");
    EXPECT_EQ(meta->getNamespace(), "ns");
}

// Reading a field, or handing out its empty container, does not set it: the defaults are "" and 0,
// and toJson leaves out every field never written.
TEST(Views, NeverSetFieldsAreLeftOut) {
    model::ObjectMetaV1 meta;
    meta.getLabels();           // handed out, never filled
    meta.getOwnerReferences();  // likewise
    EXPECT_EQ(meta.getName(), "");
    EXPECT_EQ(meta.getGeneration(), 0);
    EXPECT_FALSE(meta.labelsIsSet());
    EXPECT_EQ(meta.toJson().serialize(), "{}");
    // Writing through the handed-out map does set labels.
    meta.getLabels()["app"] = "web";
    EXPECT_TRUE(meta.labelsIsSet());
    meta.setFinalizers({});  // set explicitly: kept although empty
    // An empty list set on purpose is written as [], while the untouched owner references still do
    // not appear.
    EXPECT_EQ(meta.toJson().serialize(), R"({"labels":{"app":"web"},"finalizers":[]})");
    // serialize, the model's own text output, shows the removal of labels as well.
    meta.unsetLabels();
    EXPECT_EQ(meta.serialize(), R"({"finalizers":[]})");
}

// controller arrives as the string "true" and is read back as a boolean through the schema.
TEST(Views, OwnerReferencesEditedInPlace) {
    model::PodV1 pod;
    pod.fromJson(value::parse(
        R"({"metadata":{"name":"p","ownerReferences":[{"kind":"ReplicaSet","name":"a","uid":"1","controller":"true"},)"
        R"({"kind":"X","name":"b","uid":"2"}]}})"));
    auto& refs = pod.getMetadata()->getOwnerReferences();
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_TRUE(refs[0]->getController());
    refs[0]->setName("owner");
    refs[0]->setUid("");
    EXPECT_EQ(pod.getMetadata()->getOwnerReferences()[0]->getName(), "owner");
    // Clearing the handed-out list leaves an empty ownerReferences array in the output, unlike a
    // list that was never set.
    pod.getMetadata()->getOwnerReferences().clear();
    EXPECT_EQ(pod.toJson().serialize(), R"({"metadata":{"name":"p","ownerReferences":[]}})");
}

// A custom resource gets generic access: getSpec returns the raw JSON value, getField on an absent
// name gives null rather than throwing, and unsetField removes the key from the output.
TEST(Views, GenericFieldAccess) {
    model::CRObjectV1 cr;
    cr.fromJson(value::parse(R"({"apiVersion":"example.io/v1","kind":"Backup","spec":{"retention":"7"}})"));
    EXPECT_EQ(cr.getKind(), "Backup");
    // No schema for custom resources: values stay as given.
    EXPECT_EQ(cr.getSpec().serialize(), R"({"retention":"7"})");
    EXPECT_TRUE(cr.hasField("spec"));
    EXPECT_FALSE(cr.hasField("status"));
    EXPECT_TRUE(cr.getField("status").is_null());
    cr.unsetField("spec");
    EXPECT_EQ(cr.serialize(), R"({"apiVersion":"example.io/v1","kind":"Backup"})");
}

// Copy construction copies the document: renaming b leaves a's metadata as it was, unlike the
// setters, which share objects.
TEST(Views, CopiesAreDeep) {
    model::PodV1 a;
    a.fromJson(value::parse(R"({"metadata":{"name":"a"}})"));
    model::PodV1 b = a;
    b.getMetadata()->setName("b");
    EXPECT_EQ(a.getMetadata()->getName(), "a");
    EXPECT_EQ(b.getMetadata()->getName(), "b");
}

// ---- real-world objects ----

struct FixtureCase {
    // file also names the test: the part before its first dot, so deployment.json gives
    // deployment.
    const char* file;
    std::function<std::shared_ptr<model::ModelBase>()> make;
};

class RealWorldTest : public ::testing::TestWithParam<FixtureCase> {};

// A fixture through fromJson and back: anything dropped, renamed or retyped shows as the path of
// the first difference.
TEST_P(RealWorldTest, EveryFieldSurvivesFromJsonAndToJson) {
    value original = value::parse(readData(GetParam().file));
    auto m = GetParam().make();
    m->fromJson(original);
    std::string difference = nqtest::difference(original, m->toJson());
    EXPECT_TRUE(difference.empty()) << GetParam().file << ": " << difference;
}

// quoteScalars writes every number and boolean as a string, so replicas 2 arrives as "2"; fromJson
// must turn each back by the schema, so a number or boolean in a field the schema does not type
// would stay text and show as a difference.
TEST_P(RealWorldTest, QuotedScalarsComeBackTyped) {
    value original = value::parse(readData(GetParam().file));
    auto m = GetParam().make();
    m->fromJson(nqtest::quoteScalars(original));
    std::string difference = nqtest::difference(original, m->toJson());
    EXPECT_TRUE(difference.empty()) << GetParam().file << ": " << difference;
}

TEST_P(RealWorldTest, ServerTextSurvivesReadingAndWriting) {
    std::string text = readData(GetParam().file);
    auto m = GetParam().make();
    // The server's text goes straight into the model's document node, with no fromJson conversion
    // in between.
    auto node = Node::parse(text);
    // The parsed node's contents are moved into the document, so node is left moved-from and is
    // not used again.
    m->documentNode()->assign(std::move(*node));
    m->getField("metadata");  // read part of it
    // Reading metadata must not change the rest: the whole serialized text must parse back to the
    // fixture, apart from key order and number form.
    std::string difference = nqtest::difference(value::parse(text), value::parse(m->serialize()));
    EXPECT_TRUE(difference.empty()) << GetParam().file << ": " << difference;
}

INSTANTIATE_TEST_SUITE_P(Objects, RealWorldTest,
                         ::testing::Values(FixtureCase{"deployment.json", make<model::DeploymentV1>()},
                                           FixtureCase{"service.json", make<model::ServiceV1>()},
                                           FixtureCase{"statefulset.json", make<model::StatefulSetV1>()},
                                           FixtureCase{"crd.json", make<model::CustomResourceDefinitionV1>()}),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) {
                             // The test name is the file name up to its first dot.
                             std::string n = info.param.file;
                             return n.substr(0, n.find('.'));
                         });

// Every scalar reaches fromJson quoted, so these getters check converted values: 2 replicas, port
// 443 in the second entry, a readOnly mount and the last condition's reason.
TEST(RealWorld, TypedGettersReadTheDeployment) {
    model::DeploymentV1 d;
    d.fromJson(nqtest::quoteScalars(value::parse(readData("deployment.json"))));
    EXPECT_EQ(d.getSpec()->getReplicas(), 2);
    EXPECT_EQ(d.getStatus()->getReadyReplicas(), 2);
    EXPECT_EQ(d.getMetadata()->getLabels().at("app.kubernetes.io/managed-by"), "Helm");
    auto& containers = d.getSpec()->getTemplate()->getSpec()->getContainers();
    ASSERT_EQ(containers.size(), 1u);
    EXPECT_EQ(containers[0]->getPorts()[1]->getContainerPort(), 443);
    EXPECT_TRUE(containers[0]->getVolumeMounts()[0]->getReadOnly());
    EXPECT_EQ(d.getStatus()->getConditions().back()->getReason(), "NewReplicaSetAvailable");
}

}  // namespace
