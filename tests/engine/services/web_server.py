#!/usr/bin/env python3
"""Loopback web servers for the HTTP forwarding tests.

web_server.py PORTS_FILE NAME[:CERT:KEY[:CLIENT_CA]] ...
Each NAME gets its own listener on 127.0.0.1 (a free port); with CERT and KEY it speaks TLS,
with CLIENT_CA it requires a client certificate from that CA. When all listen, PORTS_FILE gets
one "NAME PORT" line each. Every answer is HTTP/1.0 and the connection closes after it.

Paths: /echo (the request exactly as received), /echohex and /echohex16 (the request in
hexadecimal, as ASCII or UTF-16LE text), /size/N (N pattern bytes), /hex/HEX (those
bytes), /redirect?code=C&to=URL, /notfound (404), /slow/MS (answers after MS ms),
/short (announces 1000 bytes, sends 500), /nolength/N (N bytes, no Content-Length), /rawhex/HEX
(those bytes as the whole answer, status line included), /drip/MS (a byte every MS ms for as
long as the client reads), /gate?open=FILE&seen=FILE (makes "seen", answers "open N", N the
request body's size, once "open" exists).
"""
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse


def pattern(n):
    return bytes((i * 31 + 7) % 256 for i in range(n))


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
        if len(data) > 1 << 20:
            return data
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def answer(conn, code, text, body, extra=b"", length=True):
    head = b"HTTP/1.0 %d %s\r\nX-Server: tessaline-test\r\n" % (code, text)
    if length:
        head += b"Content-Length: %d\r\n" % len(body)
    conn.sendall(head + extra + b"\r\n" + body)


def serve(conn, client_cn):
    request = read_request(conn)
    line = request.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    target = parts[1] if len(parts) > 1 else "/"
    path, _, query = target.partition("?")
    args = urllib.parse.parse_qs(query)
    extra = b"X-Client-CN: %s\r\n" % client_cn.encode() if client_cn else b""
    if path == "/echohex":
        answer(conn, 200, b"OK", request.hex().encode(), extra)
    elif path == "/echohex16":
        answer(conn, 200, b"OK", request.hex().encode("utf-16-le"), extra)
    elif path == "/echo" or path.startswith("/echo/"):
        answer(conn, 200, b"OK", request, extra)
    elif path.startswith("/size/"):
        answer(conn, 200, b"OK", pattern(int(path[6:])), extra)
    elif path.startswith("/rawhex/"):
        conn.sendall(bytes.fromhex(path[8:]))
    elif path.startswith("/hex/"):
        answer(conn, 200, b"OK", bytes.fromhex(path[5:]), extra)
    elif path == "/redirect":
        code = int(args.get("code", ["302"])[0])
        to = args["to"][0].encode()
        answer(conn, code, b"Moved", b"", b"Location: " + to + b"\r\n")
    elif path == "/notfound":
        answer(conn, 404, b"Not Found", b"missing")
    elif path.startswith("/slow/"):
        time.sleep(int(path[6:]) / 1000.0)
        answer(conn, 200, b"OK", b"late")
    elif path == "/short":
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + pattern(500))
    elif path.startswith("/nolength/"):
        answer(conn, 200, b"OK", pattern(int(path[10:])), length=False)
    elif path.startswith("/drip/"):
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n")
        while True:
            time.sleep(int(path[6:]) / 1000.0)
            conn.sendall(b"d")
    elif path == "/gate":
        body = request.partition(b"\r\n\r\n")[2]
        open(args["seen"][0], "w").close()
        deadline = time.time() + 300
        while not os.path.exists(args["open"][0]) and time.time() < deadline:
            time.sleep(0.02)
        answer(conn, 200, b"OK", b"open %d" % len(body))
    else:
        answer(conn, 400, b"Bad Request", b"unknown path")


def handle(raw, context):
    try:
        conn = raw
        client_cn = ""
        if context is not None:
            conn = context.wrap_socket(raw, server_side=True)
            peer = conn.getpeercert()
            if peer:
                for rdn in peer.get("subject", ()):
                    for key, value in rdn:
                        if key == "commonName":
                            client_cn = value
        serve(conn, client_cn)
        try:
            if context is not None:
                conn.unwrap()
        except (OSError, ssl.SSLError):
            pass
        conn.close()
    except (OSError, ssl.SSLError, ValueError):
        try:
            raw.close()
        except OSError:
            pass


def listen(description):
    fields = description.split(":")
    context = None
    if len(fields) >= 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(fields[1], fields[2])
        if len(fields) >= 4:
            context.load_verify_locations(fields[3])
            context.verify_mode = ssl.CERT_REQUIRED
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    return fields[0], sock, context


def accept_loop(sock, context):
    while True:
        raw, _ = sock.accept()
        threading.Thread(target=handle, args=(raw, context), daemon=True).start()


def main():
    listeners = [listen(arg) for arg in sys.argv[2:]]
    lines = "".join("%s %d\n" % (name, sock.getsockname()[1]) for name, sock, _ in listeners)
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write(lines)
    os.rename(tmp, sys.argv[1])
    threads = [threading.Thread(target=accept_loop, args=(s, c), daemon=True) for _, s, c in listeners]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
