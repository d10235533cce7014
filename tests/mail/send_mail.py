#!/usr/bin/env python3
"""Sends one mail to the test mail server on 127.0.0.1.

send_mail.py PORT FROM TO [-s SUBJECT] [-b BODY] [-a FILE[:TYPE]]...

Each -a attaches FILE, its MIME type TYPE (default: guessed from the name,
else application/octet-stream), in the order given. Without -b and -a the
mail is a one-line text. The envelope is FROM and TO as given.
"""
import argparse
import mimetypes
import os
import smtplib
import sys
from email.message import EmailMessage


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("sender")
    p.add_argument("recipient")
    p.add_argument("-s", "--subject", default="fax")
    p.add_argument("-b", "--body", default=None)
    p.add_argument("-a", "--attach", action="append", default=[])
    a = p.parse_args()

    m = EmailMessage()
    m["From"] = a.sender
    m["To"] = a.recipient
    m["Subject"] = a.subject
    m.set_content(a.body if a.body is not None else "A mail of the tests.\n")
    for attachment in a.attach:
        path, _, mime = attachment.partition(":")
        if not mime:
            mime = mimetypes.guess_type(path)[0] or "application/octet-stream"
        maintype, _, subtype = mime.partition("/")
        with open(path, "rb") as f:
            m.add_attachment(f.read(), maintype=maintype, subtype=subtype, filename=os.path.basename(path))
    with smtplib.SMTP("127.0.0.1", a.port, timeout=30) as s:
        s.send_message(m, from_addr=a.sender, to_addrs=[a.recipient])
    return 0


if __name__ == "__main__":
    sys.exit(main())
