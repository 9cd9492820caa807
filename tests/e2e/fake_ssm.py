"""A loopback fake of the cloud services that the parameter-store client talks to.

One HTTP server on 127.0.0.1 plays four parts:
- the parameter store (POST / with X-Amz-Target AmazonSSM.GetParametersByPath),
  which checks every request's signature with a signer of its own (sign and
  signature below, written apart from the client's) and serves
  GetParametersByPath pages;
- the token service (POST / with Action=AssumeRoleWithWebIdentity);
- a container credential endpoint (GET /container/creds);
- the instance metadata service (PUT /latest/api/token, GET /latest/meta-data/...).

Behaviour per parameter path is chosen with `behaviors` (see Fake.BEHAVIORS).

Use it in-process (`with Fake() as fake: ... fake.url`) or as a child process:
`/usr/bin/python3 fake_ssm.py [--tls CERT KEY]` prints {"port": N} on its first line, then
answers one JSON command per input line with one JSON line ({"cmd": "set", ...},
{"cmd": "log"}, {"cmd": "reset"}), and exits when its input ends.
"""

import datetime
import hashlib
import hmac
import json
import re
import secrets
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ACCOUNT = "123456789012"
AUTH_RE = re.compile(
    r"AWS4-HMAC-SHA256 Credential=(?P<key>[^/]+)/(?P<date>\d{8})/(?P<region>[^/]+)/(?P<service>[^/]+)/aws4_request, "
    r"SignedHeaders=(?P<signed>[a-z0-9;-]+), Signature=(?P<sig>[0-9a-f]{64})$")


# --- request signing (Signature Version 4, HMAC-SHA-256) ---

def signature(method, path, headers, body, secret, region, service, amz_date):
    """(signed header names, hexadecimal signature) of a request over all of
    headers, (name, value) pairs; body in bytes, path as sent without a
    query, amz_date as in X-Amz-Date."""
    values = {}
    for name, value in headers:
        values.setdefault(name.lower(), []).append(" ".join(value.split()))
    names = sorted(values)
    canonical_headers = "".join(f"{n}:{','.join(values[n])}\n" for n in names)
    signed = ";".join(names)
    canonical_request = "\n".join([method, urllib.parse.quote(path, safe="/~") or "/", "", canonical_headers,
                                   signed, hashlib.sha256(body).hexdigest()])
    date = amz_date[:8]
    scope = f"{date}/{region}/{service}/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                         hashlib.sha256(canonical_request.encode()).hexdigest()])
    key = ("AWS4" + secret).encode()
    for part in (date, region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return signed, hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


def sign(method, url, headers, body, key, secret, token, region, service, amz_date):
    """The Authorization header of a request to url signed as a client signs
    it: Host (when missing), X-Amz-Date and, for temporary keys,
    X-Amz-Security-Token added, every header signed."""
    parts = urllib.parse.urlsplit(url)
    headers = list(headers)
    if not any(name.lower() == "host" for name, _ in headers):
        headers.append(("Host", parts.netloc))
    headers.append(("X-Amz-Date", amz_date))
    if token:
        headers.append(("X-Amz-Security-Token", token))
    signed, sig = signature(method, parts.path, headers, body, secret, region, service, amz_date)
    return (f"AWS4-HMAC-SHA256 Credential={key}/{amz_date[:8]}/{region}/{service}/aws4_request, "
            f"SignedHeaders={signed}, Signature={sig}")


class Fake:
    # path -> behaviour of GetParametersByPath for that path:
    BEHAVIORS = {
        "deny": "AccessDeniedException with the service's message",
        "invalid": "ValidationException",
        "garbage": "HTTP 200 with a body that is not JSON",
        "empty": "HTTP 200 with an empty body",
        "hang": "no answer until hang_seconds pass",
        "close": "the connection closed without an answer",
        "repeat-token": "every page carries the NextToken 'again'",
        "throttle-once": "ThrottlingException on the first call, then pages",
        "error500-once": "HTTP 500 on the first call, then pages",
        "error503-always": "HTTP 503 on every call",
        "null-entries": "a page with a null entry, an entry without Name and one without Value",
        # Stores that never stop paging: every page holds fresh names (values
        # made of `filler`) and a fresh NextToken.
        "endless": "pages of 10 parameters, for ever",
        "flood": "pages of 2,000 parameters, for ever",
        "oversized": "pages of one 6 MiB parameter, for ever",
        "slow": "pages of one parameter, each after slow_seconds, for ever",
    }

    # behaviour -> (parameters a page, bytes a value) of the endless stores
    ENDLESS = {"endless": (10, 16), "flood": (2000, 16), "oversized": (1, 6 << 20), "slow": (1, 16)}

    def __init__(self, region="us-east-1"):
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.server = None
        self.thread = None
        self.reset(region)

    def reset(self, region="us-east-1"):
        with self.lock:
            self.region = region
            # access key id -> (secret, session token)
            self.keys = {"AKIDFAKEEXAMPLE": ("fake/Secret+Key0123456789abcdefEXAMPLE", "")}
            self.params = {}
            self.page_size = 10
            self.behaviors = {}
            self.hang_seconds = 30
            self.slow_seconds = 2
            self.filler = "x"
            self.calls = {}
            self.log = []
            self.container_token = ""
            self.web_identity_token = "fake-jwt"
            self.imds = {"region": "eu-west-2", "role": "fake-role", "token_status": 200, "require_token": True}
            # In-process use only: called with (path, n) before the answer to
            # the n-th GetParametersByPath call for path.
            self.before_answer = None

    def set(self, **settings):
        with self.lock:
            for name, value in settings.items():
                if name == "keys":
                    self.keys.update({k: tuple(v) for k, v in value.items()})
                elif name == "imds":
                    self.imds.update(value)
                elif hasattr(self, name) and name not in ("lock", "server", "thread", "stopping"):
                    setattr(self, name, value)
                else:
                    raise KeyError(name)

    def issue(self, prefix):
        """Temporary credentials that the parameter store then accepts."""
        key = prefix + secrets.token_hex(6).upper()
        secret = secrets.token_urlsafe(30)
        token = "tok/" + secrets.token_urlsafe(40) + "=="
        with self.lock:
            self.keys[key] = (secret, token)
        return key, secret, token

    def record(self, **entry):
        with self.lock:
            self.log.append(entry)

    def bump(self, path):
        with self.lock:
            self.calls[path] = self.calls.get(path, 0) + 1
            return self.calls[path]

    # --- server life ---

    def start(self, port=0, tls=None):
        """tls: (certificate file, key file) to serve HTTPS instead of HTTP."""
        fake = self

        class Handler(RequestHandler):
            pass

        Handler.fake = fake
        self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.scheme = "http"
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True,
                                                     do_handshake_on_connect=False)
            self.scheme = "https"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    @property
    def port(self):
        return self.server.server_address[1]

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def stop(self):
        self.stopping.set()
        if self.server:
            self.server.shutdown()
            self.server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def ssm_error(code, message, status=400):
    return status, {"Content-Type": "application/x-amz-json-1.1", "x-amzn-RequestId": "fake-" + secrets.token_hex(4)}, \
        json.dumps({"__type": code, "message": message}).encode()


def check_signature(fake, method, path, headers, body):
    """Returns None when the request is signed correctly for the parameter
    store, else the error answer to give. headers: the request's headers,
    looked up without regard to case."""
    auth = headers.get("Authorization")
    if not auth:
        return ssm_error("MissingAuthenticationTokenException", "Missing Authentication Token")
    m = AUTH_RE.match(auth)
    if not m:
        return ssm_error("IncompleteSignatureException", "Authorization header is malformed")
    with fake.lock:
        entry = fake.keys.get(m["key"])
        region = fake.region
    if entry is None:
        return ssm_error("UnrecognizedClientException", "The security token included in the request is invalid.")
    secret, token = entry
    amz_date = headers.get("X-Amz-Date", "")
    if m["service"] != "ssm" or m["region"] != region or amz_date[:8] != m["date"]:
        return ssm_error("InvalidSignatureException", "Credential should be scoped to a valid region and service.")
    try:
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return ssm_error("IncompleteSignatureException", "X-Amz-Date is malformed")
    if abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()) > 300:
        return ssm_error("InvalidSignatureException", "Signature expired")
    if token and headers.get("X-Amz-Security-Token") != token:
        return ssm_error("UnrecognizedClientException", "The security token included in the request is invalid.")
    signed = m["signed"].split(";")
    required = {"host", "x-amz-date", "x-amz-target", "content-type"} | ({"x-amz-security-token"} if token else set())
    if not required <= set(signed):
        return ssm_error("InvalidSignatureException", "Required headers are not signed")
    if any(headers.get(h) is None for h in signed):
        return ssm_error("InvalidSignatureException", "A signed header is missing")
    _, expected = signature(method, path, [(h, headers[h]) for h in signed], body, secret, region, "ssm", amz_date)
    if not hmac.compare_digest(expected, m["sig"]):
        return ssm_error("InvalidSignatureException",
                         "The request signature we calculated does not match the signature you provided. "
                         "Check your AWS Secret Access Key and signing method. Consult the service documentation "
                         "for details.")
    return None


class RequestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out without waiting for an ACK
    fake = None

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self, status, headers, body):
        if status == 0:  # say nothing: the connection is already closed
            return
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    # --- routing ---

    def do_POST(self):
        body = self.body()
        if self.headers.get("X-Amz-Target") is not None:
            self.answer(*self.ssm(body))
        elif b"Action=AssumeRoleWithWebIdentity" in body:
            self.answer(*self.sts(body))
        else:
            self.answer(400, {}, b"unknown request")

    def do_GET(self):
        path = self.path
        if path == "/container/creds":
            self.answer(*self.container())
        elif path.startswith("/latest/"):
            self.answer(*self.imds_get(path))
        else:
            self.answer(404, {}, b"")

    def do_PUT(self):
        self.body()
        if self.path == "/latest/api/token":
            self.answer(*self.imds_token())
        else:
            self.answer(404, {}, b"")

    # --- the parameter store ---

    def ssm(self, body):
        fake = self.fake
        if self.headers.get("X-Amz-Target") != "AmazonSSM.GetParametersByPath":
            return ssm_error("UnknownOperationException", "Unknown operation")
        if self.headers.get("Content-Type") != "application/x-amz-json-1.1":
            return ssm_error("SerializationException", "bad content type")
        failure = check_signature(fake, "POST", self.path, self.headers, body)
        key = AUTH_RE.match(self.headers.get("Authorization", "")) if self.headers.get("Authorization") else None
        try:
            request = json.loads(body)
        except ValueError:
            request = None
        fake.record(kind="ssm", path=(request or {}).get("Path"), token=(request or {}).get("NextToken"),
                    decrypt=(request or {}).get("WithDecryption"), key=key["key"] if key else None,
                    signed=failure is None, fields=sorted(request) if isinstance(request, dict) else None)
        if failure:
            return failure
        if not isinstance(request, dict) or not isinstance(request.get("Path"), str):
            return ssm_error("SerializationException", "Start of structure or map found where not expected.")
        path = request["Path"]
        token = request.get("NextToken")
        behavior = fake.behaviors.get(path, "")
        n = fake.bump(path)
        if fake.before_answer:
            fake.before_answer(path, n)
        if behavior == "deny":
            return ssm_error("AccessDeniedException",
                             f"User: arn:aws:iam::{ACCOUNT}:user/fake is not authorized to perform: "
                             f"ssm:GetParametersByPath on resource: arn:aws:ssm:{fake.region}:{ACCOUNT}:parameter{path} "
                             "because no identity-based policy allows the ssm:GetParametersByPath action")
        if behavior == "invalid":
            return ssm_error("ValidationException", "1 validation error detected: Value at 'path' failed to satisfy "
                             "constraint")
        if behavior == "garbage":
            return 200, {"Content-Type": "application/x-amz-json-1.1"}, b"<html>secret-looking garbage"
        if behavior == "empty":
            return 200, {"Content-Type": "application/x-amz-json-1.1"}, b""
        if behavior == "hang":
            fake.stopping.wait(fake.hang_seconds)
            return ssm_error("InternalServerError", "late", 500)
        if behavior == "close":
            self.close_connection = True
            self.connection.shutdown(2)
            return 0, None, None
        if behavior == "throttle-once" and n == 1:
            return ssm_error("ThrottlingException", "Rate exceeded")
        if behavior == "error500-once" and n == 1:
            return ssm_error("InternalServerError", "internal failure", 500)
        if behavior == "error503-always":
            return 503, {"Content-Type": "text/html"}, b"<html>Service Unavailable</html>"
        if behavior == "null-entries":
            page = {"Parameters": [None, {"Value": "no name"}, {"Name": path + "novalue"},
                                   {"Name": path + "help", "Value": "true"}]}
            return 200, {"Content-Type": "application/x-amz-json-1.1"}, json.dumps(page).encode()

        if behavior in Fake.ENDLESS:
            return self.endless_page(path, token, behavior)

        with fake.lock:
            names = sorted(k for k in fake.params if k.startswith(path) and "/" not in k[len(path):])
            size = fake.page_size
        if behavior == "repeat-token":
            start = 0 if token is None else size
            nxt = "again"
        else:
            start = 0 if token is None else int(token.split("-")[1])
            nxt = f"page-{start + size}" if start + size < len(names) else None
        chosen = names[start:start + size]
        page = {"Parameters": [{"Name": k, "Type": "SecureString", "Value": fake.params[k], "Version": 1,
                                "ARN": f"arn:aws:ssm:{fake.region}:{ACCOUNT}:parameter{k}", "DataType": "text"}
                               for k in chosen]}
        if nxt:
            page["NextToken"] = nxt
        return 200, {"Content-Type": "application/x-amz-json-1.1"}, json.dumps(page).encode()

    def endless_page(self, path, token, behavior):
        fake = self.fake
        n = 0 if token is None else int(token.split("-")[1])
        if behavior == "slow":
            fake.stopping.wait(fake.slow_seconds)
        count, size = Fake.ENDLESS[behavior]
        with fake.lock:
            filler = fake.filler
        value = (filler * (size // max(len(filler), 1) + 1))[:size]
        page = {"Parameters": [{"Name": f"{path}n{n}-{i}", "Type": "SecureString", "Value": value, "Version": 1}
                               for i in range(count)],
                "NextToken": f"more-{n + 1}"}
        return 200, {"Content-Type": "application/x-amz-json-1.1"}, json.dumps(page).encode()

    # --- credential sources ---

    def creds_json(self, prefix):
        key, secret, token = self.fake.issue(prefix)
        expires = (datetime.datetime.utcnow() + datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
        return {"AccessKeyId": key, "SecretAccessKey": secret, "Token": token, "Expiration": expires}

    def container(self):
        fake = self.fake
        auth = self.headers.get("Authorization")
        fake.record(kind="container", authorization=auth)
        if fake.container_token and auth != fake.container_token:
            return 401, {"Content-Type": "application/json"}, \
                json.dumps({"code": "AccessDenied", "message": "authorization token refused"}).encode()
        return 200, {"Content-Type": "application/json"}, json.dumps(self.creds_json("ASIACONTAINER")).encode()

    def imds_token(self):
        fake = self.fake
        ttl = self.headers.get("X-aws-ec2-metadata-token-ttl-seconds")
        fake.record(kind="imds", path="/latest/api/token", ttl=ttl)
        status = fake.imds["token_status"]
        if status != 200:
            return status, {}, b""
        if not ttl:
            return 400, {}, b""
        return 200, {"Content-Type": "text/plain"}, b"fake-imds-token"

    def imds_get(self, path):
        fake = self.fake
        token = self.headers.get("X-aws-ec2-metadata-token")
        fake.record(kind="imds", path=path, token=token)
        if fake.imds["require_token"] and token != "fake-imds-token":
            return 401, {}, b""
        role = fake.imds["role"]
        if path == "/latest/meta-data/placement/region":
            return (200, {}, fake.imds["region"].encode()) if fake.imds["region"] else (404, {}, b"")
        if path == "/latest/meta-data/iam/security-credentials/":
            return (200, {}, role.encode()) if role else (404, {}, b"")
        if role and path == "/latest/meta-data/iam/security-credentials/" + role:
            c = self.creds_json("ASIAIMDS")
            c.update(Code="Success", Type="AWS-HMAC", LastUpdated="2024-01-01T00:00:00Z")
            return 200, {}, json.dumps(c).encode()
        return 404, {}, b""

    def sts(self, body):
        fake = self.fake
        form = urllib.parse.parse_qs(body.decode(), keep_blank_values=True)
        one = {k: v[0] for k, v in form.items()}
        fake.record(kind="sts", role=one.get("RoleArn"), session=one.get("RoleSessionName"),
                    version=one.get("Version"), token_ok=one.get("WebIdentityToken") == fake.web_identity_token)
        if one.get("WebIdentityToken") != fake.web_identity_token or not one.get("RoleArn") \
                or not one.get("RoleSessionName"):
            xml = ("<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type>"
                   "<Code>InvalidIdentityToken</Code><Message>Couldn&apos;t retrieve verification key from your "
                   "identity provider</Message></Error><RequestId>fake</RequestId></ErrorResponse>")
            return 400, {"Content-Type": "text/xml"}, xml.encode()
        c = self.creds_json("ASIASTS")
        xml = ("<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
               "<AssumeRoleWithWebIdentityResult><Credentials>"
               f"<SessionToken>{escape(c['Token'])}</SessionToken>"
               f"<SecretAccessKey>{escape(c['SecretAccessKey'])}</SecretAccessKey>"
               f"<Expiration>{c['Expiration']}</Expiration><AccessKeyId>{c['AccessKeyId']}</AccessKeyId>"
               "</Credentials><SubjectFromWebIdentityToken>fake</SubjectFromWebIdentityToken>"
               "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>")
        return 200, {"Content-Type": "text/xml"}, xml.encode()

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (BrokenPipeError, ConnectionResetError, OSError):
            self.close_connection = True


def escape(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def main():
    tls = None
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        tls = (sys.argv[2], sys.argv[3])
    elif len(sys.argv) != 1:
        sys.exit("usage: fake_ssm.py [--tls CERT KEY]")
    fake = Fake().start(tls=tls)
    print(json.dumps({"port": fake.port}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            name = cmd.pop("cmd")
            if name == "set":
                fake.set(**cmd)
                reply = {"ok": True}
            elif name == "reset":
                fake.reset(cmd.get("region", "us-east-1"))
                reply = {"ok": True}
            elif name == "log":
                with fake.lock:
                    reply = {"ok": True, "log": list(fake.log)}
            elif name == "keys":
                with fake.lock:
                    reply = {"ok": True, "keys": {k: list(v) for k, v in fake.keys.items()}}
            else:
                reply = {"ok": False, "error": "unknown command " + name}
        except Exception as e:  # a bad command must not kill the fake
            reply = {"ok": False, "error": repr(e)}
        print(json.dumps(reply), flush=True)
    fake.stop()


if __name__ == "__main__":
    main()
