#!/usr/bin/env python3
"""A tracker on 127.0.0.1 that refuses every announce with the reason given on the command line.

Usage: failing_tracker.py PORT REASON
"""
import http.server
import sys


class Refuse(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        reason = sys.argv[2].encode()
        body = b"d14:failure reason%d:%se" % (len(reason), reason)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Refuse).serve_forever()
