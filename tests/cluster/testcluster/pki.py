"""Certificates (made with openssl), users and the files clients read: kubeconfig,
service-account folder and cluster.json."""
import json
import os
import secrets
import subprocess
from dataclasses import dataclass, field


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certs(d):
    """CA, server certificate for 127.0.0.1/localhost and an admin client certificate."""
    os.makedirs(d, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "3650",
             "-subj", "/CN=testcluster-ca", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign,digitalSignature", cwd=d)
    for name, subj, ext in (
            ("server", "/CN=kube-apiserver", "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:kubernetes,"
             "DNS:kubernetes.default,DNS:kubernetes.default.svc\nextendedKeyUsage=serverAuth\n"
             "keyUsage=critical,digitalSignature,keyEncipherment"),
            ("client", "/O=system:masters/CN=admin-cert", "extendedKeyUsage=clientAuth\n"
             "keyUsage=critical,digitalSignature,keyEncipherment")):
        _openssl("req", "-new", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", subj, cwd=d)
        with open(os.path.join(d, f"{name}.ext"), "w") as f:
            f.write(ext + "\n")
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                 "-out", f"{name}.crt", "-days", "3650", "-extfile", f"{name}.ext", cwd=d)
    for leftover in ("server.csr", "client.csr", "server.ext", "client.ext", "ca.srl"):
        try:
            os.unlink(os.path.join(d, leftover))
        except OSError:
            pass
    return {k: os.path.join(d, f"{k.split('_')[0]}.{'key' if k.endswith('key') else 'crt'}")
            for k in ("ca", "server", "server_key", "client", "client_key")}


@dataclass
class User:
    name: str
    groups: list = field(default_factory=lambda: ["system:masters", "system:authenticated"])
    verbs: list = None          # None: every verb
    namespaces: list = None     # None: every namespace

    def allows(self, verb, namespace):
        if self.verbs is not None and verb not in self.verbs:
            return False
        if self.namespaces is not None and namespace and namespace not in self.namespaces:
            return False
        return True


class Users:
    def __init__(self):
        self.tokens, self.passwords, self.certs = {}, {}, {}
        self.admin_token = secrets.token_hex(24)
        self.sa_token = secrets.token_hex(24)
        self.basic_user, self.basic_password = "admin-basic", secrets.token_hex(12)
        self.tokens[self.admin_token] = User("admin")
        self.tokens[self.sa_token] = User("system:serviceaccount:default:default",
                                          ["system:serviceaccounts", "system:serviceaccounts:default",
                                           "system:authenticated", "system:masters"])
        self.passwords[self.basic_user] = (self.basic_password, User(self.basic_user))

    def add(self, spec):
        """Adds a user from a control request: name with token and/or password, optional verbs."""
        user = User(spec["name"], spec.get("groups") or ["system:authenticated"], spec.get("verbs"),
                    spec.get("namespaces"))
        if spec.get("token"):
            self.tokens[spec["token"]] = user
        if spec.get("password"):
            self.passwords[spec["name"]] = (spec["password"], user)
        if spec.get("cert"):
            self.certs[spec["name"]] = user
        return user

    def issue(self, name, groups):
        """A new bearer token for a user (service-account tokens the cluster hands out)."""
        token = secrets.token_hex(24)
        self.tokens[token] = User(name, list(groups))
        return token

    def remove(self, name):
        self.tokens = {t: u for t, u in self.tokens.items() if u.name != name}
        self.passwords.pop(name, None)
        self.certs.pop(name, None)

    def by_cert(self, cn, orgs):
        return self.certs.get(cn) or User(cn, list(orgs) + ["system:authenticated"])


def write_client_files(state_dir, url, http_url, certs, users):
    with open(certs["ca"]) as f:
        ca_pem = f.read()
    import base64
    b64 = lambda path: base64.b64encode(open(path, "rb").read()).decode()
    cluster = {"server": url, "certificate-authority-data": base64.b64encode(ca_pem.encode()).decode()}
    kubeconfig = {
        "apiVersion": "v1", "kind": "Config", "preferences": {},
        "clusters": [{"name": "testcluster", "cluster": cluster}]
        + ([{"name": "testcluster-http", "cluster": {"server": http_url}}] if http_url else []),
        "users": [{"name": "admin-token", "user": {"token": users.admin_token}},
                  {"name": "admin-basic", "user": {"username": users.basic_user, "password": users.basic_password}},
                  {"name": "admin-cert", "user": {"client-certificate-data": b64(certs["client"]),
                                                  "client-key-data": b64(certs["client_key"])}}]
        + ([{"name": "anonymous", "user": {}}] if http_url else []),
        "contexts": [{"name": "token", "context": {"cluster": "testcluster", "user": "admin-token"}},
                     {"name": "basic", "context": {"cluster": "testcluster", "user": "admin-basic"}},
                     {"name": "cert", "context": {"cluster": "testcluster", "user": "admin-cert"}}]
        + ([{"name": "http", "context": {"cluster": "testcluster-http", "user": "anonymous"}}] if http_url else []),
        "current-context": "token",
    }
    path = os.path.join(state_dir, "kubeconfig")
    with open(path, "w") as f:
        json.dump(kubeconfig, f, indent=1)
    os.chmod(path, 0o600)
    with open(os.path.join(state_dir, "ca.crt"), "w") as f:
        f.write(ca_pem)
    sa = os.path.join(state_dir, "serviceaccount")
    os.makedirs(sa, exist_ok=True)
    for name, text in (("token", users.sa_token), ("ca.crt", ca_pem), ("namespace", "default")):
        with open(os.path.join(sa, name), "w") as f:
            f.write(text)
    return ca_pem


def write_cluster_json(state_dir, url, http_url, certs, users, pid):
    info = {"url": url, "httpUrl": http_url or "", "pid": pid, "stateDir": state_dir,
            "kubeconfig": os.path.join(state_dir, "kubeconfig"), "caFile": certs["ca"],
            "token": users.admin_token, "serviceAccountToken": users.sa_token,
            "serviceAccountDir": os.path.join(state_dir, "serviceaccount"),
            "basicUser": users.basic_user, "basicPassword": users.basic_password,
            "clientCert": certs["client"], "clientKey": certs["client_key"],
            "controlUrl": url + "/control", "contexts": ["token", "basic", "cert"] + (["http"] if http_url else [])}
    tmp = os.path.join(state_dir, "cluster.json.tmp")
    with open(tmp, "w") as f:
        json.dump(info, f, indent=1)
    os.replace(tmp, os.path.join(state_dir, "cluster.json"))
    return info
