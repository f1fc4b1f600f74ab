#!/usr/bin/python3
"""Writes the field types of the Kubernetes kinds, for both ends of a request: the table the
model engine converts JSON values by (kubeclient/model/schema/SchemaTable.inc) and the table
the test cluster decodes request bodies with and serves as OpenAPI
(tests/cluster/testcluster/schematable.py).

Both come from the models of the official JavaScript client, @kubernetes/client-node, at the
version pinned below, which `./run` unpacks into the build folder
(build/tools/client-node/package). Every model class there carries a static
`attributeTypeMap`: JSON name, type and format of each field. Only the models the package
exports (dist/gen/models/all.js) are read; its folder also holds stale files of older
releases.

Manifests restored from YAML arrive with scalars whose type YAML chose or that were quoted
("replicas": "3"), which an API server refuses, so the model engine converts each value by the
type the schema gives its field. Its table lists every field of every model:

  Line format: `Type json:code json:code ...` where a code is
    i  integer          b  boolean           f  floating point
    x  int-or-string    s  string            T  an object of type T (another line)
    [c list of c        {c map of string to c
  A field of free form (`any`) is left out: the schema does not type it.

C++ model classes keep the names python3-kubernetes gave the types; RENAMED maps the package's
names to them. Kinds the package lacks (snapshots, OpenShift, Ingress v1beta1) are written by
hand: kubeclient/model/schema/SchemaExtra.inc and tests/cluster/testcluster/handtypes.py. This
script refuses a table whose names collide with them.

The test cluster's table keeps the package's names and every field, typed as
  string bytes time microtime int32 int64 float64 bool intstr any,
  []T (list), map[string]T (map), or a model name.

Run:   /usr/bin/python3 kubeclient/tools/gen_schema.py [--package DIR]
       (writes both tables)
Check: /usr/bin/python3 kubeclient/tools/gen_schema.py [--package DIR] --check
       (exits 1 when a committed table differs from what the package gives)
"""
import argparse
import collections
import json
import os
import re
import runpy
import sys

PACKAGE = "@kubernetes/client-node"
VERSION = "2.0.1"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CPP_TABLE = os.path.join(ROOT, "kubeclient", "model", "schema", "SchemaTable.inc")
CPP_EXTRA = os.path.join(ROOT, "kubeclient", "model", "schema", "SchemaExtra.inc")
PY_TABLE = os.path.join(ROOT, "tests", "cluster", "testcluster", "schematable.py")
PY_EXTRA = os.path.join(ROOT, "tests", "cluster", "testcluster", "handtypes.py")
DEFAULT_PACKAGE = os.path.join(ROOT, "build", "tools", "client-node", "package")

# The C++ models are named as python3-kubernetes named the types.
RENAMED = {"RbacV1Subject": "V1Subject"}

NUMBERS = {"int32": "int32", "int64": "int64", "double": "float64"}
CODES = {"string": "s", "bytes": "s", "time": "s", "microtime": "s", "int32": "i", "int64": "i", "float64": "f",
         "bool": "b", "intstr": "x"}


def read_package(package):
    """(spec version, {model: [(json name, type)]}) of the exported models."""
    with open(os.path.join(package, "package.json")) as f:
        meta = json.load(f)
    if (meta.get("name"), meta.get("version")) != (PACKAGE, VERSION):
        sys.exit(f"{package} holds {meta.get('name')} {meta.get('version')}, not {PACKAGE} {VERSION}")
    folder = os.path.join(package, "dist", "gen", "models")
    with open(os.path.join(folder, "all.js")) as f:
        names = re.findall(r"^export \* from '\.\./models/(\w+)\.js';$", f.read(), re.M)
    raw, specs = {}, collections.Counter()
    for name in names:
        with open(os.path.join(folder, name + ".js")) as f:
            text = f.read()
        m = re.search(r"^%s\.attributeTypeMap = (\[.*?^\]);$" % name, text, re.M | re.S)
        if not m:
            sys.exit(f"{name}.js has no attributeTypeMap")
        raw[name] = json.loads(m.group(1))
        spec = re.search(r"OpenAPI spec version: (\S+)", text)
        specs[spec.group(1) if spec else "?"] += 1
    models = {name: [(a["baseName"], type_of(a["type"], a["format"], raw, f"{name}.{a['baseName']}"))
                     for a in attrs] for name, attrs in raw.items()}
    return specs.most_common(1)[0][0], models


def type_of(typ, fmt, models, where):
    """The table's notation of one attributeTypeMap type."""
    m = re.fullmatch(r"Array<(.+)>", typ)
    if m:
        return "[]" + type_of(m.group(1), fmt, models, where)
    m = re.fullmatch(r"\{ \[key: string\]: (.+); \}", typ)
    if m:
        return "map[string]" + type_of(m.group(1), fmt, models, where)
    if typ == "string":
        return {"byte": "bytes", "date-time": "time"}.get(fmt, "string")
    if typ == "Date":
        return "time"
    if typ == "V1MicroTime":
        return "microtime"
    if typ == "number":
        if fmt not in NUMBERS:
            sys.exit(f"{where}: number of format {fmt!r}")
        return NUMBERS[fmt]
    if typ == "boolean":
        return "bool"
    if typ == "IntOrString":
        return "intstr"
    if typ == "any":
        return "any"
    if typ in models:
        return typ
    sys.exit(f"{where}: unknown type {typ!r}")


def cpp_code(t):
    """Conversion code of one type, or None for a field of free form."""
    if t.startswith("[]"):
        inner = cpp_code(t[2:])
        return "[" + inner if inner else None
    if t.startswith("map[string]"):
        inner = cpp_code(t[len("map[string]"):])
        return "{" + inner if inner else None
    if t == "any":
        return None
    return CODES.get(t) or RENAMED.get(t, t)


def hand_names_cpp():
    with open(CPP_EXTRA) as f:
        return {m.group(1) for m in re.finditer(r'^"(\w+)[ \\]', f.read(), re.M)}


def cpp_table(source, models):
    names = {RENAMED.get(n, n): n for n in models}
    clash = sorted(set(names) & hand_names_cpp())
    if clash:
        sys.exit(f"{CPP_EXTRA} writes types the package has: {', '.join(clash)}")
    out = [f"// Generated by kubeclient/tools/gen_schema.py from {source}; do not edit.\n",
           "// Field types that JSON values are converted by (format: see the script).\n"]
    for name in sorted(names):
        fields = [f"{j}:{c}" for j, t in models[names[name]] for c in [cpp_code(t)] if c]
        out.append('"%s\\n"\n' % " ".join([name] + fields))
    return "".join(out)


def py_table(source, models):
    clash = sorted(set(runpy.run_path(PY_EXTRA)["TYPES"]) & set(models))
    if clash:
        sys.exit(f"{PY_EXTRA} writes types the package has: {', '.join(clash)}")
    out = [f'"""Field types of the Kubernetes kinds: generated by kubeclient/tools/gen_schema.py from\n'
           f'{source}; do not edit (notation: see the script)."""\n',
           f"SOURCE = {json.dumps(source)}\n", "TYPES = {\n"]
    for name in sorted(models):
        fields = ", ".join(f"{json.dumps(j)}: {json.dumps(t)}" for j, t in models[name])
        out.append(f"    {json.dumps(name)}: {{{fields}}},\n")
    out.append("}\n")
    return "".join(out)


def main():
    parser = argparse.ArgumentParser(description="Writes the schema tables from @kubernetes/client-node.")
    parser.add_argument("--package", default=DEFAULT_PACKAGE, help="the unpacked npm package (its package/ folder)")
    parser.add_argument("--check", action="store_true", help="compare the committed tables instead of writing")
    args = parser.parse_args()
    if not os.path.isdir(args.package):
        sys.exit(f"{args.package} is missing: ./run build unpacks {PACKAGE}@{VERSION} there")
    spec, models = read_package(args.package)
    source = f"{PACKAGE} {VERSION} (OpenAPI spec {spec})"
    tables = {CPP_TABLE: cpp_table(source, models), PY_TABLE: py_table(source, models)}
    stale = []
    for path, text in tables.items():
        if args.check:
            try:
                with open(path) as f:
                    same = f.read() == text
            except FileNotFoundError:
                same = False
            if not same:
                stale.append(os.path.relpath(path, ROOT))
        else:
            with open(path, "w") as f:
                f.write(text)
    if stale:
        sys.exit(f"{', '.join(stale)}: not what {os.path.relpath(__file__, ROOT)} writes from {PACKAGE} {VERSION}; "
                 "regenerate")


if __name__ == "__main__":
    main()
