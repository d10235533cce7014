#!/usr/bin/env python3
"""A stand-in for kivod's control socket in the mail gateway's tests.

fake_kivod.py SOCKET OUT_DIR ANSWER...

Takes one connection per ANSWER (a JSON object), in turn: reads the
request frame and one frame per file it names, writes them to
OUT_DIR/N.json and OUT_DIR/N.doc-M, then answers with that ANSWER.
Frames are four octets of length (big-endian) and the payload.
"""
import json
import os
import socket
import struct
import sys


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frame(conn):
    (length,) = struct.unpack(">I", read_exactly(conn, 4))
    return read_exactly(conn, length)


def main():
    path, out, answers = sys.argv[1], sys.argv[2], sys.argv[3:]
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o666)
    server.listen(4)
    open(os.path.join(out, "ready"), "w").close()
    for n, answer in enumerate(answers, 1):
        conn, _ = server.accept()
        with conn:
            request = read_frame(conn)
            with open(os.path.join(out, "%d.json" % n), "wb") as f:
                f.write(request)
            for m in range(len(json.loads(request).get("files", []))):
                with open(os.path.join(out, "%d.doc-%d" % (n, m + 1)), "wb") as f:
                    f.write(read_frame(conn))
            payload = answer.encode()
            conn.sendall(struct.pack(">I", len(payload)) + payload)
    server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
