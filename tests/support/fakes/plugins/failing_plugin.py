#!/usr/bin/python3
# A plugin for tests that fails the ways real ones do, echoing what it was sent (its configuration
# values, the person's name and ID number) in its output. The file "mode.<method>", else "mode",
# in its directory chooses: crash (a traceback on standard error, exit 1), stray (a debug line on
# standard output before the answer), malformed (a cut answer), null (a null result: no verdict),
# hang (sleeps past any deadline);
# slow<seconds> (sleeps, then answers); anything else answers with result.<method>.json, else
# result.json, else {"ok": true}.
import json
import os
import sys
import time


def read(name):
    try:
        with open(name, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return None


request = json.loads(sys.stdin.read() or "{}")
method = request.get("method", "")
params = request.get("params") or {}
config = params.get("config") or {}
mode = read("mode." + method) or read("mode") or "ok"
echo = "GET https://provider.example/check?appcode=%s&name=%s&id=%s" % (
    config.get("appcode", ""), params.get("real_name", ""), params.get("id_card_no", ""))

if mode == "crash":
    sys.stderr.write("Traceback (most recent call last):\n  File \"plugin.py\", line 1\n")
    sys.stderr.write("requests.exceptions.HTTPError: 401 Client Error: Unauthorized for url: " + echo + "\n")
    sys.stderr.write("request was " + json.dumps(params) + "\n")
    sys.exit(1)
if mode == "hang":
    time.sleep(60)
if mode.startswith("slow"):
    time.sleep(float(mode[4:] or "4"))
result = read("result." + method + ".json") or read("result.json") or '{"ok": true}'
answer = '{"jsonrpc":"2.0","id":"t","result":' + result + "}"
if mode == "stray":
    sys.stdout.write("debug: " + echo + "\n")
if mode == "null":
    answer = '{"jsonrpc":"2.0","id":"t","result":null}'
if mode == "malformed":
    answer = '{"jsonrpc":"2.0","id":"t","result":{"passed":false,"reason":"' + echo
sys.stdout.write(answer)
