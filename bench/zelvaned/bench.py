#!/usr/bin/env python3
"""Throughput of zelvaned, side by side with curl sending the same bytes.

Runs one zelvaned in a temporary directory and measures:
  1. a 1 GiB object through mkblk/bput/mkfile (4 MiB blocks, 256 KiB chunks,
     4 block workers, as the client uploads), driven from Python;
  2. the same 1 GiB sent by curl as one request body to the same server
     (a path it reads and refuses: the loopback and HTTP-reading limit);
  3. 1,000 small objects through the multipart form upload, one keep-alive
     connection, driven from Python;
  4. the same 1,000 form bodies sent by curl over one connection (stored too);
  5. the same bodies sent by curl to a path that only reads them.
Usage: bench.py [--bin BUILD/bin/zelvaned] [--size-mib 1024] [--small 1000]
"""
import argparse
import base64
import hashlib
import hmac
import http.client
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

AK, SK = "bench-ak", "bench-sk"
BLOCK, CHUNK = 4 << 20, 256 << 10
BOUNDARY = "b0a7c9e1d2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7"


def b64(b):
    return base64.urlsafe_b64encode(b).decode()


def uptoken(scope):
    enc = b64(json.dumps({"scope": scope, "deadline": int(time.time()) + 3600}, separators=(",", ":")).encode())
    return AK + ":" + b64(hmac.new(SK.encode(), enc.encode(), hashlib.sha1).digest()) + ":" + enc


def start(binary, tmp, extra):
    with open(os.path.join(tmp, "keys"), "w") as f:
        f.write(AK + ":" + SK + "\n")
    os.chmod(os.path.join(tmp, "keys"), 0o600)
    p = subprocess.Popen([binary, "--data", os.path.join(tmp, "data"), "--keys", os.path.join(tmp, "keys")] + extra,
                         stdout=subprocess.PIPE, stderr=open(os.path.join(tmp, "log"), "w"), text=True)
    url = p.stdout.readline().strip()
    if not url.startswith("http://"):
        p.kill()
        sys.exit("zelvaned did not start")
    return p, url


def connect(host, port):
    # Without TCP_NODELAY the request line and the body wait on each other
    # (Nagle against delayed ACKs); HTTP clients such as curl set it too.
    c = http.client.HTTPConnection(host, port)
    c.connect()
    c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return c


def resumable(host, port, path, size, token):
    conns = {}

    def post(url_path, body):
        c = conns.get(threading.get_ident())
        if c is None:
            c = conns[threading.get_ident()] = connect(host, port)
        c.request("POST", url_path, body, {"Authorization": "UpToken " + token,
                                           "Content-Type": "application/octet-stream"})
        r = c.getresponse()
        data = r.read()
        if r.status != 200:
            raise RuntimeError("%s: %d %s" % (url_path, r.status, data))
        return json.loads(data)

    nblocks = (size + BLOCK - 1) // BLOCK
    ctxs = [None] * nblocks
    tasks = queue.Queue(16)

    def worker():
        with open(path, "rb") as f:
            while True:
                i = tasks.get()
                if i is None:
                    return
                bsize = min(BLOCK, size - i * BLOCK)
                f.seek(i * BLOCK)
                chunk = f.read(min(CHUNK, bsize))
                r = post("/mkblk/%d" % bsize, chunk)
                assert r["crc32"] == zlib.crc32(chunk)
                while r["offset"] < bsize:
                    chunk = f.read(min(CHUNK, bsize - r["offset"]))
                    r = post("/bput/%s/%d" % (r["ctx"], r["offset"]), chunk)
                    assert r["crc32"] == zlib.crc32(chunk)
                ctxs[i] = r["ctx"]

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for i in range(nblocks):
        tasks.put(i)
    for _ in threads:
        tasks.put(None)
    for t in threads:
        t.join()
    return post("/mkfile/%d/key/%s" % (size, b64(b"big.bin")), ",".join(ctxs).encode())


def form_body(key, content):
    head = ("--%s\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n%s"
            "\r\n--%s\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\n%s"
            "\r\n--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n\r\n"
            % (BOUNDARY, uptoken("bench:" + key), BOUNDARY, key, BOUNDARY, key)).encode()
    return head + content + ("\r\n--%s--\r\n" % BOUNDARY).encode()


def curl_config(url, files, path):
    lines = []
    for f in files:
        lines += ['url = "%s%s"' % (url, path), 'data-binary = "@%s"' % f,
                  'header = "Content-Type: multipart/form-data; boundary=%s"' % BOUNDARY,
                  'output = "/dev/null"', 'write-out = "%{http_code}\\n"', "next"]
    return "\n".join(lines[:-1]) + "\n"


SERVER_PID = None


def server_cpu():
    """CPU seconds (user + system) the server has used so far."""
    with open("/proc/%d/stat" % SERVER_PID) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed(fn):
    global LAST_CPU
    c, t = server_cpu(), time.monotonic()
    out = fn()
    LAST_CPU = server_cpu() - c
    return time.monotonic() - t, out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(here, "..", "..", "build", "bin", "zelvaned"))
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--small", type=int, default=1000)
    ap.add_argument("--small-bytes", type=int, default=4096)
    ap.add_argument("--fsync", action="store_true", help="flush every object to disk (the default of zelvaned)")
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="zelvaned-bench-")
    proc = None
    try:
        global SERVER_PID
        proc, url = start(os.path.abspath(a.bin), tmp, [] if a.fsync else ["--no-fsync"])
        SERVER_PID = proc.pid
        host, port = url[len("http://"):].rsplit(":", 1)
        port = int(port)
        size = a.size_mib << 20
        big = os.path.join(tmp, "big.bin")
        with open(big, "wb") as f:
            block = os.urandom(BLOCK)
            for _ in range(size // BLOCK):
                f.write(block)
            f.write(block[:size % BLOCK])
        rows = []
        secs, reply = timed(lambda: resumable(host, port, big, size, uptoken("bench")))
        rows.append(("1 object via mkblk/bput/mkfile (python, 4 workers)", size, secs, None, LAST_CPU))
        secs, out = timed(lambda: subprocess.run(
            ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: application/octet-stream",
             "-H", "Expect:", "-X", "POST", "-T", big, url + "/_drain"], capture_output=True, text=True).stdout)
        rows.append(("same bytes, one curl request (read and refused, %s)" % out, size, secs, None, LAST_CPU))
        os.unlink(big)

        bodies = []
        for i in range(a.small):
            p = os.path.join(tmp, "form%d" % i)
            with open(p, "wb") as f:
                f.write(form_body("small/%06d" % i, os.urandom(a.small_bytes)))
            bodies.append(p)
        total = sum(os.path.getsize(p) for p in bodies)

        def python_forms():
            c = connect(host, port)
            for p in bodies:
                with open(p, "rb") as f:
                    c.request("POST", "/", f.read(), {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY})
                r = c.getresponse()
                r.read()
                assert r.status == 200, r.status

        secs, _ = timed(python_forms)
        rows.append(("%d form uploads (python, one connection)" % a.small, total, secs, a.small, LAST_CPU))
        for path, what in (("/", "stored"), ("/_drain", "read and refused")):
            cfg = os.path.join(tmp, "curl.cfg")
            with open(cfg, "w") as f:
                f.write(curl_config(url, bodies, path))
            secs, out = timed(lambda: subprocess.run(["curl", "-s", "-K", cfg], capture_output=True, text=True).stdout)
            codes = sorted(set(out.split()))
            rows.append(("same %d bodies, one curl process (%s, %s)" % (a.small, what, "/".join(codes)), total, secs,
                         a.small, LAST_CPU))

        print("zelvaned %s, %s, %d CPUs" % (url, "fsync on" if a.fsync else "--no-fsync", os.cpu_count()))
        print("%-62s %10s %8s %8s %7s %11s" % ("run", "bytes", "seconds", "MiB/s", "req/s", "server CPU"))
        for name, n, secs, reqs, cpu in rows:
            print("%-62s %10d %8.2f %8.1f %7s %6.2fs %3.0f%%" % (
                name, n, secs, n / secs / (1 << 20), "%.0f" % (reqs / secs) if reqs else "-", cpu, 100 * cpu / secs))
        print("resumable throughput / one-request loopback throughput: %.2f" % (rows[1][2] / rows[0][2]))
        print("python form uploads / curl form uploads (requests per second): %.2f" % (rows[3][2] / rows[2][2]))
        print("server CPU is the share of one core zelvaned used; %d cores are shared with the client" % os.cpu_count())
        print("hash of the big object: %s" % reply["hash"])
    finally:
        if proc:
            proc.terminate()
            proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
