# A stand-in for the server's API on 127.0.0.1, for the scripts that call it: sign-in (only as
# admin@example.com with the password below), the task list and task runs of the keys it is given.
#   stand_in_api.py <port> <task keys, comma-separated>
import json, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
KEYS = sys.argv[2].split(",")
class H(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path == "/api/v1/admin/auth/login":
            if json.loads(body) != {"email": "admin@example.com", "password": "se cret#1 'x'"}:
                return self.reply(401, {"code": 401, "message": "wrong e-mail or password", "data": None})
            return self.reply(200, {"code": 200, "data": {"tokens": {"access_token": "t"}}})
        key = self.path.removeprefix("/api/v1/admin/tasks/").removesuffix("/run")
        if key in KEYS:
            return self.reply(200, {"code": 200, "data": {"accepted": True, "status": "success", "task_key": key}})
        self.reply(400, {"code": 400, "message": "unknown task", "data": None})
    def do_GET(self):
        if self.path == "/api/v1/admin/tasks":
            return self.reply(200, {"code": 200, "data": [{"key": k, "name": k, "interval_label": "every minute"} for k in KEYS]})
        self.reply(404, {"detail": "not found"})
HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
