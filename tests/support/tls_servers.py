#!/usr/bin/env python3
"""HTTPS servers on 127.0.0.1 for the Windows tests, run on Linux beside Wine
(which shares 127.0.0.1): a program under Wine cannot start them itself.

Makes a test certificate authority and three servers, each answering every
GET with "secret from NAME":
  trusted    a certificate for localhost issued by the test authority
  untrusted  a self-signed certificate for localhost
  wrongname  a certificate issued by the test authority for another name
(Names, not 127.0.0.1: Wine's SSL policy matches no IP address.)

Prints one line, then serves until its standard input closes:
  trusted=PORT untrusted=PORT wrongname=PORT ca=HEX
where HEX is the authority's certificate (DER), for a test to trust in the
Wine prefix of its run.
"""
import http.server
import pathlib
import ssl
import subprocess
import sys
import tempfile
import threading


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(dir):
    ca_key, ca = dir / "ca.key", dir / "ca.pem"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Quillmere test authority",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", ca_key, "-out", ca)
    made = {}
    for name, alt_name in (("trusted", "DNS:localhost"), ("wrongname", "DNS:share.invalid")):
        key, request, cert, ext = (dir / f"{name}.{x}" for x in ("key", "csr", "pem", "ext"))
        ext.write_text(f"subjectAltName={alt_name}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + alt_name.split(":")[1],
                "-keyout", key, "-out", request)
        openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
                "-extfile", ext, "-out", cert)
        made[name] = (cert, key)
    key, cert = dir / "untrusted.key", dir / "untrusted.pem"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=DNS:localhost", "-keyout", key, "-out", cert)
    made["untrusted"] = (cert, key)
    der = dir / "ca.der"
    openssl("x509", "-in", ca, "-outform", "der", "-out", der)
    return made, der.read_bytes().hex()


def serve(name, cert, key):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = f"secret from {name}".encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    with tempfile.TemporaryDirectory(prefix="quillmere-tls-") as dir:
        made, ca = make_certificates(pathlib.Path(dir))
        servers = {name: serve(name, *files) for name, files in made.items()}
        ports = " ".join(f"{name}={server.server_address[1]}" for name, server in servers.items())
        print(f"{ports} ca={ca}", flush=True)
        sys.stdin.read()
        for server in servers.values():
            server.shutdown()


if __name__ == "__main__":
    main()
