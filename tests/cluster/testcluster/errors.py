"""Errors as kube-apiserver reports them: a Status object with code, reason and details."""


class ApiError(Exception):
    def __init__(self, code, reason, message, details=None, headers=None):
        super().__init__(message)
        self.code, self.reason, self.message = code, reason, message
        self.details = details
        self.headers = headers or {}

    def status(self):
        body = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                "message": self.message, "reason": self.reason, "code": self.code}
        if self.details is not None:
            body["details"] = self.details
        return body


def _qualified(resource, group):
    return f"{resource}.{group}" if group else resource


def _details(name, resource, group, **extra):
    d = {"name": name} if name else {}
    if group:
        d["group"] = group
    d["kind"] = resource
    d.update(extra)
    return d


def not_found(resource, group, name):
    return ApiError(404, "NotFound", f'{_qualified(resource, group)} "{name}" not found',
                    _details(name, resource, group))


def no_route():
    return ApiError(404, "NotFound", "the server could not find the requested resource", {})


def already_exists(resource, group, name):
    return ApiError(409, "AlreadyExists", f'{_qualified(resource, group)} "{name}" already exists',
                    _details(name, resource, group))


def conflict(resource, group, name, why="the object has been modified; please apply your "
             "changes to the latest version and try again"):
    return ApiError(409, "Conflict", f'Operation cannot be fulfilled on {_qualified(resource, group)} '
                    f'"{name}": {why}', _details(name, resource, group))


def invalid(kind, group, name, causes):
    """causes: list of (field, message) pairs, as field validation reports them."""
    text = ", ".join(f"{f}: {m}" for f, m in causes)
    msg = f'{kind}{"." + group if group else ""} "{name}" is invalid: '
    msg += f"[{text}]" if len(causes) > 1 else text
    return ApiError(422, "Invalid", msg, _details(name, kind, group, causes=[
        {"reason": _cause_reason(m), "message": m, "field": f} for f, m in causes]))


def _cause_reason(message):
    for prefix, reason in (("Required value", "FieldValueRequired"), ("Forbidden", "FieldValueForbidden"),
                           ("Unsupported value", "FieldValueNotSupported"), ("Duplicate value", "FieldValueDuplicate"),
                           ("Invalid value", "FieldValueInvalid")):
        if message.startswith(prefix):
            return reason
    return "FieldValueInvalid"


def bad_request(message):
    return ApiError(400, "BadRequest", message)


def forbidden(message, resource="", group="", name=""):
    return ApiError(403, "Forbidden", message, _details(name, resource, group))


def unauthorized():
    return ApiError(401, "Unauthorized", "Unauthorized")


def method_not_allowed():
    return ApiError(405, "MethodNotAllowed", "the server does not allow this method on the requested resource", {})


def unsupported_media(types):
    return ApiError(415, "UnsupportedMediaType", "the body of the request was in an unknown format - "
                    "accepted media types include: " + ", ".join(types))


def gone(message):
    return ApiError(410, "Expired", message)


def status_success(name, resource, group, uid):
    return {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Success",
            "details": _details(name, resource, group, uid=uid)}
