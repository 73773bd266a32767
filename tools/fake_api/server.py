#!/usr/bin/env python3
"""A loopback stand-in for the maker's web API (Python standard library only).

Serves every request the desktop application makes, keeps what it was sent
so tests can look, and answers from a script when a test asks it to.

    python3 tools/fake_api/server.py --port 8787
    MORVEX_API_URL=http://127.0.0.1:8787 build/morvex-desktop

Control paths (not part of the maker's API):
    POST /__fake/script     queue a scripted reply (see Script below)
    GET  /__fake/requests   every API request received so far, in order
    POST /__fake/reset      forget scripts, requests, codes and documents
    POST /__fake/config     {"latest_version", "notes", "email", "user_id", "auto_sign_in"}
    POST /__fake/documents  {"documents": [{"id", "title"}, ...]} added to the cloud
"""

import argparse
import base64
import html
import json
import os
import secrets
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CALLBACK = "morvex://auth/callback"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def make_token(user_id, email):
    header = b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
    payload = b64url(json.dumps({"sub": user_id, "email": email,
                                 "exp": int(time.time()) + 3600}).encode())
    return f"{header}.{payload}.{secrets.token_urlsafe(16)}"


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.args = args
        self.reset()

    def reset(self):
        a = self.args
        self.scripts = []      # dicts with method, path, remaining
        self.requests = []     # what the API paths received
        self.codes = {}        # one-time code -> {state, email, user_id}
        self.documents = []    # (sequence, {"id", "title"})
        self.config = {
            "latest_version": a.latest_version,
            "notes": a.notes,
            "email": a.email,
            "user_id": a.user_id,
            "auto_sign_in": a.auto_sign_in,
        }

    def take_script(self, method, path):
        for i, s in enumerate(self.scripts):
            if s.get("method", method) == method and s["path"] == path:
                times = s.get("times", 1)
                if times == 1:
                    del self.scripts[i]
                elif times > 1:
                    s["times"] = times - 1
                return s
        return None


class Handler(BaseHTTPRequestHandler):
    server_version = "MorvexFakeApi/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("[fake-api] " + (fmt % args) + "\n")

    @property
    def state(self):
        return self.server.state

    # ---- plumbing -------------------------------------------------------

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def reply(self, status, body=b"", content_type="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def base_url(self):
        host = self.headers.get("Host") or f"127.0.0.1:{self.server.server_port}"
        return f"http://{host}"

    def bearer(self):
        auth = self.headers.get("Authorization") or ""
        return auth[7:] if auth.startswith("Bearer ") and len(auth) > 7 else None

    def json_body(self, raw):
        try:
            value = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None
        return value

    # ---- dispatch -------------------------------------------------------

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def dispatch(self, method):
        parsed = urllib.parse.urlsplit(self.path)
        path, query = parsed.path, parsed.query
        raw = self.read_body()
        if path.startswith("/__fake/"):
            return self.control(method, path, raw)

        with self.state.lock:
            self.state.requests.append({
                "method": method,
                "path": path,
                "query": query,
                "headers": {k: v for k, v in self.headers.items()},
                "body": raw.decode("utf-8", "replace"),
            })
            script = self.state.take_script(method, path)
        if script is not None:
            return self.scripted(script)
        return self.api(method, path, query, raw)

    def scripted(self, s):
        if s.get("delay_ms"):
            time.sleep(s["delay_ms"] / 1000.0)
        mode = s.get("mode", "reply")
        if mode == "drop":
            # No reply at all: the client sees the connection end.
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        status = s.get("status", 200)
        if "json" in s:
            body = json.dumps(s["json"]).encode()
        else:
            body = s.get("body", "").encode("utf-8", "surrogateescape")
        if "body_base64" in s:
            body = base64.b64decode(s["body_base64"])
        content_type = s.get("content_type", "application/json")
        if mode == "cut_body":
            # Announce more than is sent, then hang up mid-body.
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body) + 1000))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.reply(status, body, content_type, s.get("headers"))

    # ---- the maker's API ------------------------------------------------

    def api(self, method, path, query, raw):
        cfg = self.state.config
        if method == "GET" and path == "/auth/sign-in":
            return self.sign_in_page(urllib.parse.parse_qs(query))
        if method == "GET" and path == "/auth/sign-in/complete":
            return self.sign_in_complete(urllib.parse.parse_qs(query))
        if method == "GET" and (path == "/download" or path.startswith("/download/")):
            return self.reply(200, "<!doctype html><title>Download Morvex Desktop</title>"
                                   "<h1>Morvex Desktop</h1><p>Download page stand-in.</p>",
                              "text/html; charset=utf-8")
        if method == "POST" and path == "/api/auth/desktop/exchange":
            return self.exchange(raw)
        if method == "GET" and path.startswith("/api/desktop/updates/"):
            parts = path[len("/api/desktop/updates/"):].split("/")
            if len(parts) != 3:
                return self.reply(404, {"error": "not_found"})
            os_name, arch, _version = parts
            with self.state.lock:
                latest, notes = cfg["latest_version"], cfg["notes"]
            return self.reply(200, {
                "version": latest,
                "notes": notes,
                "platforms": {f"{os_name}-{arch}": {
                    "url": f"{self.base_url()}/download/{latest}"}},
            })

        authed = {
            ("POST", "/api/desktop/device"),
            ("POST", "/api/desktop/sync/push"),
            ("GET", "/api/desktop/sync/pull"),
            ("POST", "/api/desktop/sync/delete"),
            ("POST", "/api/onboarding"),
        }
        if (method, path) not in authed:
            return self.reply(404, {"error": "not_found"})
        if self.bearer() is None:
            return self.reply(401, {"error": "unauthorized"})
        if method == "GET":
            return self.pull(urllib.parse.parse_qs(query, keep_blank_values=True))
        body = self.json_body(raw)
        if not isinstance(body, dict):
            return self.reply(400, {"error": "expected a JSON object"})
        if path == "/api/desktop/sync/push":
            return self.reply(200, {"received": len(body.get("files") or [])})
        return self.reply(200, {"ok": True})

    def sign_in_page(self, q):
        state = (q.get("state") or [""])[0]
        with self.state.lock:
            auto = self.state.config["auto_sign_in"]
            email = self.state.config["email"]
            user_id = self.state.config["user_id"]
        if auto:
            return self.redirect_to_app(state, email, user_id)
        page = f"""<!doctype html>
<html><head><meta charset="utf-8"><title>Sign in to Morvex</title></head>
<body style="font-family: sans-serif; max-width: 28rem; margin: 4rem auto">
<h1>Sign in to Morvex</h1>
<p>Loopback stand-in: no password is checked.</p>
<form method="get" action="/auth/sign-in/complete">
<input type="hidden" name="state" value="{html.escape(state)}">
<p><label>E-mail <input name="email" value="{html.escape(email)}"></label></p>
<p><label>User id <input name="user_id" value="{html.escape(user_id)}"></label></p>
<p><button type="submit">Sign in and return to the app</button></p>
</form></body></html>"""
        return self.reply(200, page, "text/html; charset=utf-8")

    def sign_in_complete(self, q):
        with self.state.lock:
            email = (q.get("email") or [self.state.config["email"]])[0]
            user_id = (q.get("user_id") or [self.state.config["user_id"]])[0]
        return self.redirect_to_app((q.get("state") or [""])[0], email, user_id)

    def redirect_to_app(self, state, email, user_id):
        code = secrets.token_urlsafe(12)
        with self.state.lock:
            self.state.codes[code] = {"state": state, "email": email, "user_id": user_id}
        location = CALLBACK + "?" + urllib.parse.urlencode({"code": code, "state": state})
        self.reply(302, f'<a href="{html.escape(location)}">Open Morvex Desktop</a>',
                   "text/html; charset=utf-8", {"Location": location})

    def exchange(self, raw):
        body = self.json_body(raw)
        if not isinstance(body, dict):
            return self.reply(400, {"error": "expected a JSON object"})
        with self.state.lock:
            grant = self.state.codes.pop(body.get("code"), None) if isinstance(body.get("code"), str) else None
        if grant is None:
            return self.reply(400, {"error": "invalid_code"})
        if grant["state"] != body.get("state"):
            return self.reply(400, {"error": "state_mismatch"})
        return self.reply(200, {
            "access_token": make_token(grant["user_id"], grant["email"]),
            "refresh_token": secrets.token_urlsafe(16),
            "email": grant["email"],
            "user_id": grant["user_id"],
            "expires_at": int(time.time()) + 3600,
        })

    def pull(self, q):
        since = (q.get("since") or [""])[0]
        try:
            after = int(since) if since else 0
        except ValueError:
            after = 0
        with self.state.lock:
            docs = [d for seq, d in self.state.documents if seq > after]
            cursor = self.state.documents[-1][0] if self.state.documents else after
        return self.reply(200, {"documents": docs, "cursor": str(cursor)})

    # ---- control --------------------------------------------------------

    def control(self, method, path, raw):
        st = self.state
        body = self.json_body(raw) if raw else {}
        if method == "GET" and path == "/__fake/requests":
            with st.lock:
                return self.reply(200, list(st.requests))
        if method != "POST":
            return self.reply(404, {"error": "not_found"})
        if path == "/__fake/reset":
            with st.lock:
                st.reset()
            return self.reply(200, {"ok": True})
        if not isinstance(body, dict):
            return self.reply(400, {"error": "expected a JSON object"})
        if path == "/__fake/script":
            if not isinstance(body.get("path"), str):
                return self.reply(400, {"error": "a script needs a path"})
            with st.lock:
                st.scripts.append(body)
            return self.reply(200, {"ok": True})
        if path == "/__fake/config":
            with st.lock:
                st.config.update({k: v for k, v in body.items() if k in st.config})
            return self.reply(200, {"ok": True})
        if path == "/__fake/documents":
            with st.lock:
                for d in body.get("documents") or []:
                    seq = (st.documents[-1][0] if st.documents else 0) + 1
                    st.documents.append((seq, d))
            return self.reply(200, {"ok": True})
        return self.reply(404, {"error": "not_found"})


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Scripted hang-ups break connections on purpose.
        if self.verbose:
            super().handle_error(request, client_address)


def watch_parent(pid):
    while True:
        time.sleep(0.5)
        if os.getppid() != pid:
            os._exit(0)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8787, help="0 picks a free port")
    p.add_argument("--port-file", help="write the bound port here once listening")
    p.add_argument("--latest-version", default="0.1.3")
    p.add_argument("--notes", default="")
    p.add_argument("--email", default="ada@example.com")
    p.add_argument("--user-id", default="user-ada")
    p.add_argument("--auto-sign-in", action="store_true",
                   help="send the browser straight back to the app")
    p.add_argument("--exit-with-parent", action="store_true")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()

    server = Server((args.host, args.port), Handler)
    server.state = State(args)
    server.verbose = args.verbose
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.replace(tmp, args.port_file)
    if args.exit_with_parent:
        threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    sys.stderr.write(f"[fake-api] listening on http://{args.host}:{port}\n")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
