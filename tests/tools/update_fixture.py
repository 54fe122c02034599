#!/usr/bin/env python3
"""Release server for the updater's tests: serves files from a folder over
HTTPS (or plain HTTP) with strong ETags, Range and If-Range, and misbehaves on
request as a rules file says (re-read on every request):

  {"/name": {"etag": "\"v1\"", "status": 404, "status_times": 1, "head_status": 405,
             "cut_at": 3000000, "cut_times": 1,
             "stall_at": 0, "stall_seconds": 5, "stall_times": 1,
             "redirect": "https://...", "ignore_range": true,
             "range_shift": -500, "range_shift_times": 1,
             "extra_bytes": 1000, "endless": true, "no_length": true, "extra_times": 1}}

"range_shift" answers a range request with a range that starts that many bytes
off the one asked for. "extra_bytes" sends that many filler bytes after the
file (counted in Content-Length unless "no_length"), "endless" sends filler
until the client goes away or ENDLESS_CAP bytes of it have gone (so a client
without a size guard fails its test instead of filling the disk); "no_length" sends no Content-Length and closes the
connection after the body.

Counters restart whenever the rules file changes. Every request is logged as
one JSON line {"method", "path", "headers"}."""
import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
ENDLESS_CAP = 64 << 20
STATE = {"text": None, "rules": {}, "counts": {}}


def rules_for(path, rules_file):
    with LOCK:
        try:
            with open(rules_file) as f:
                text = f.read()
        except OSError:
            text = "{}"
        if text != STATE["text"]:
            STATE["text"] = text
            STATE["rules"] = json.loads(text or "{}")
            STATE["counts"] = {}
        return STATE["rules"].get(path, {})


def take(path, kind, times):
    """True while the rule of `kind` still applies to `path`."""
    with LOCK:
        key = (path, kind)
        used = STATE["counts"].get(key, 0)
        if times is not None and used >= times:
            return False
        STATE["counts"][key] = used + 1
        return True


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def log_request_headers(self):
        entry = {"method": self.command, "path": self.path, "headers": {k: v for k, v in self.headers.items()}}
        with LOCK:
            with open(self.server.log_file, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def do_HEAD(self):
        self.serve(head=True)

    def do_GET(self):
        self.serve(head=False)

    def send_plain(self, status, extra=None, body=b""):
        self.send_response(status)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def serve(self, head):
        self.log_request_headers()
        path = self.path.split("?", 1)[0]
        rule = rules_for(path, self.server.rules_file)
        if "redirect" in rule:
            return self.send_plain(302, {"Location": rule["redirect"]})
        if head and "head_status" in rule:
            return self.send_plain(rule["head_status"])
        if "status" in rule and take(path, "status", rule.get("status_times")):
            return self.send_plain(rule["status"], {}, b"fixture says no")
        file_path = os.path.join(self.server.root, path.lstrip("/"))
        if not os.path.isfile(file_path):
            return self.send_plain(404, {}, b"not found")
        size = os.path.getsize(file_path)
        etag = rule.get("etag", '"v1"')
        start = 0
        status = 200
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes=") and rng.endswith("-") and not rule.get("ignore_range"):
            if_range = self.headers.get("If-Range")
            if if_range is None or if_range == etag:
                start = int(rng[6:-1])
                if start >= size:
                    return self.send_plain(416, {"Content-Range": "bytes */%d" % size, "ETag": etag})
                status = 206
                if "range_shift" in rule and take(path, "shift", rule.get("range_shift_times")):
                    start = min(max(0, start + rule["range_shift"]), size - 1)
        overrun = ("extra_bytes" in rule or rule.get("endless")) and not head and \
            take(path, "extra", rule.get("extra_times"))
        extra = rule.get("extra_bytes", 0) if overrun else 0
        endless = overrun and rule.get("endless", False)
        no_length = overrun and rule.get("no_length", False)
        self.send_response(status)
        if etag:
            self.send_header("ETag", etag)
        if no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size - start + extra))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        if head:
            return
        if overrun:
            return self.send_overrun(file_path, start, extra, endless)
        cut_at = rule.get("cut_at")
        cut = cut_at is not None and take(path, "cut", rule.get("cut_times"))
        stall_at = rule.get("stall_at")
        stall = stall_at is not None and take(path, "stall", rule.get("stall_times"))
        sent = start
        with open(file_path, "rb") as f:
            f.seek(start)
            while True:
                limit = 1 << 20
                if cut and sent < cut_at:
                    limit = min(limit, cut_at - sent)
                if stall and sent < stall_at:
                    limit = min(limit, stall_at - sent)
                if cut and sent >= cut_at:
                    self.wfile.flush()
                    self.request.shutdown(socket.SHUT_RDWR)
                    self.close_connection = True
                    return
                if stall and sent >= stall_at:
                    self.wfile.flush()
                    time.sleep(rule.get("stall_seconds", 3600))
                    stall = False
                chunk = f.read(limit)
                if not chunk:
                    return
                self.wfile.write(chunk)
                sent += len(chunk)


    def send_overrun(self, file_path, start, extra, endless):
        with open(file_path, "rb") as f:
            f.seek(start)
            body = f.read()
        filler = b"x" * 65536
        try:
            self.wfile.write(body)
            if endless:
                extra = ENDLESS_CAP
            while extra > 0:
                piece = filler[:extra]
                self.wfile.write(piece)
                extra -= len(piece)
            self.wfile.flush()
        except OSError:
            self.close_connection = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--rules", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = args.root
    server.rules_file = args.rules
    server.log_file = args.log
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
