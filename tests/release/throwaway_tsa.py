"""A throwaway RFC 3161 timestamping authority on 127.0.0.1, for tests.

Its key and certificate are made by the caller's CA in a temporary
directory; it answers each request with `openssl ts -reply` and stops when
its `with` block ends. Every request is bounded in time.
"""

import contextlib
import http.server
import os
import socket
import subprocess
import tempfile
import threading

SUBJECT = "/CN=Torvane Throwaway Test TSA/O=Torvane tests"

# It takes SHA-1 requests too, so that a release signed with SHA-1 is
# caught by the test's own check of the algorithms, not by this TSA.
CONFIG = """[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {serial}
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
"""


def make_tsa_material(scratch: str, ca_crt: str, ca_key: str, days: int):
    """The TSA's key, and a certificate from the CA whose extended key usage
    is timeStamping, critical, as RFC 3161 asks."""
    key, csr, crt = (os.path.join(scratch, name) for name in ("tsa.key", "tsa.csr", "tsa.crt"))
    extensions = os.path.join(scratch, "tsa.cnf")
    with open(extensions, "w", encoding="ascii") as out:
        out.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=critical,timeStamping\n")
    for step in (["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", SUBJECT,
                  "-keyout", key, "-out", csr],
                 ["openssl", "x509", "-req", "-in", csr, "-days", str(days),
                  "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
                  "-extfile", extensions, "-out", crt]):
        result = subprocess.run(step, capture_output=True, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise RuntimeError(f"{step[:2]} failed: {result.stderr!r}")
    return key, crt


class ThrowawayTsa:
    def __init__(self, key: str, crt: str, chain: str):
        self.key, self.crt, self.chain = key, crt, chain
        self.scratch = tempfile.TemporaryDirectory()
        serial = os.path.join(self.scratch.name, "serial")
        with open(serial, "w", encoding="ascii") as out:
            out.write("01\n")
        self.config = os.path.join(self.scratch.name, "tsa-reply.cnf")
        with open(self.config, "w", encoding="ascii") as out:
            out.write(CONFIG.format(serial=serial))
        self.requests = 0
        tsa = self

        class Handler(http.server.BaseHTTPRequestHandler):
            timeout = 30

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                query = os.path.join(tsa.scratch.name, "query.tsq")
                reply = os.path.join(tsa.scratch.name, "reply.tsr")
                with open(query, "wb") as out:
                    out.write(self.rfile.read(length))
                made = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", tsa.config,
                     "-queryfile", query, "-inkey", tsa.key, "-signer", tsa.crt,
                     "-chain", tsa.chain, "-out", reply],
                    capture_output=True, stdin=subprocess.DEVNULL, timeout=30)
                if made.returncode != 0:
                    self.send_error(500)
                    return
                with open(reply, "rb") as file:
                    data = file.read()
                tsa.requests += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *_):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)
        self.scratch.cleanup()


@contextlib.contextmanager
def silent_url():
    """An address on 127.0.0.1 where nothing listens, for the block's time.
    The port stays bound, and never listened on, until the block ends: let
    go sooner, it could be taken by any program on the machine, another
    test run's TSA say, before it is used."""
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        yield f"http://127.0.0.1:{held.getsockname()[1]}/"
