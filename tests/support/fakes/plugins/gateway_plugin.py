#!/usr/bin/python3
# A payment plugin for tests that reads its gateway's call-back itself, as real ones do: the order
# number and the amount paid in cents come from the raw body, posted as a form (out_trade_no,
# cents), a JSON object (out_trade_no and cents at the top, or data.order and data.cents), or XML
# (<out_trade_no>, <cents>). A call-back it cannot read is answered ok without a payment. Like
# Python plugins do, it writes the amount with json.dumps of a float (1000.0). Each request is
# appended to calls.log; payment.create answers a pay link.
# As a verification plugin it opens sessions "S-<random>" and reads its provider's call-back the
# same way: the session from a form or top-level JSON member "sid", a nested data.session or
# XML <sid>, reporting a pass that its result query confirms.
# Like channel_plugin.sh it holds each call while a file named hold exists and none named release
# does (TestPluginRoot::Hold), its pid a file in running/ meanwhile.
import json
import os
import sys
import time
import uuid
import urllib.parse
import xml.etree.ElementTree as ElementTree

raw = sys.stdin.read() or "{}"
with open("calls.log", "a", encoding="utf-8") as log:
    log.write(raw.replace("\n", " ") + "\n")
request = json.loads(raw)
method = request.get("method", "")
params = request.get("params") or {}

if os.path.exists("hold"):
    os.makedirs("running", exist_ok=True)
    mine = os.path.join("running", str(os.getpid()))
    open(mine, "w").close()
    with open("seen.log", "a", encoding="utf-8") as seen:
        seen.write("%d\n" % len(os.listdir("running")))
    while not os.path.exists("release"):
        time.sleep(0.01)
    os.remove(mine)


def answer(result):
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": request.get("id"), "result": result}))


def read_body(body, content_type):
    if "xml" in content_type or body.lstrip().startswith("<"):
        root = ElementTree.fromstring(body)
        return root.findtext("out_trade_no"), root.findtext("cents")
    if "json" in content_type:
        doc = json.loads(body)
        data = doc.get("data")
        if isinstance(data, dict):
            return data.get("order"), data.get("cents")
        return doc.get("out_trade_no"), doc.get("cents")
    form = urllib.parse.parse_qs(body)
    return (form.get("out_trade_no") or [None])[0], (form.get("cents") or [None])[0]


if method == "payment.create":
    answer({"ok": True, "payurl": "https://gateway.example/pay/" + params.get("out_trade_no", "")})
elif method == "payment.notify":
    headers = params.get("headers") or {}
    try:
        order, cents = read_body(params.get("body", ""), headers.get("Content-Type", "").lower())
    except Exception:
        order, cents = None, None
    if not order or cents is None:
        answer({"ok": True, "paid": False})
    else:
        answer({"ok": True, "paid": True, "out_trade_no": order, "trade_no": "GW-" + order,
                "amount_cents": float(cents)})
elif method == "verification.start_session":
    answer({"passed": False, "status": "pending", "external_id": "S-" + uuid.uuid4().hex,
            "url": "https://kyc.example/start"})
elif method == "verification.handle_notify":
    headers = params.get("headers") or {}
    body = params.get("body", "")
    content_type = headers.get("Content-Type", "").lower()
    session = None
    try:
        if "xml" in content_type:
            session = ElementTree.fromstring(body).findtext("sid")
        elif "json" in content_type:
            doc = json.loads(body)
            data = doc.get("data")
            session = data.get("session") if isinstance(data, dict) else doc.get("sid")
        else:
            session = (urllib.parse.parse_qs(body).get("sid") or [None])[0]
    except Exception:
        session = None
    if session:
        answer({"passed": True, "status": "verified", "external_id": session})
    else:
        answer({"passed": False, "status": "processing"})
elif method == "verification.query_result":
    answer({"passed": True, "status": "verified", "external_id": params.get("external_id", "")})
else:
    answer({"ok": True})
