#!/usr/bin/env python3
"""A stand-in crash collection service for the tests: HTTPS on loopback.

usage: upload_server.py CERTIFICATE KEY FOLDER

Prints the port it listens on, then serves until it is killed. Every POST
with a multipart form is stored as FOLDER/upload-<n>/ with one file per form
field: fields/<name> holds a text field's value, files/<name> a file field's
bytes and filenames/<name> its file name. The folder appears whole (it is
renamed into place). The answer is "CrashID=test-<n>".
"""
import email.parser
import email.policy
import http.server
import os
import ssl
import sys


class UploadHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    count = 0

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        content_type = self.headers.get("Content-Type", "")
        message = email.parser.BytesParser(policy=email.policy.default).parsebytes(
            b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
        if not message.is_multipart():
            self.answer(400, b"not a multipart form")
            return
        UploadHandler.count += 1
        number = UploadHandler.count
        staging = os.path.join(self.server.folder, "staging-%d" % number)
        for sub in ("fields", "files", "filenames"):
            os.makedirs(os.path.join(staging, sub))
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition")
            data = part.get_payload(decode=True) or b""
            filename = part.get_filename()
            if filename is None:
                self.store(staging, "fields", name, data)
            else:
                self.store(staging, "files", name, data)
                self.store(staging, "filenames", name, filename.encode())
        os.rename(staging, os.path.join(self.server.folder, "upload-%d" % number))
        self.answer(200, b"CrashID=test-%d\n" % number)

    @staticmethod
    def store(staging, kind, name, data):
        with open(os.path.join(staging, kind, name), "wb") as out:
            out.write(data)

    def answer(self, status, text):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def log_message(self, *args):
        pass


def main():
    certificate, key, folder = sys.argv[1:4]
    server = http.server.HTTPServer(("127.0.0.1", 0), UploadHandler)
    server.folder = folder
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
