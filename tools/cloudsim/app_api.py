"""What the phone app gets from the cloud for a P2P session, on the
stand-in's plain HTTP port:

  GET  /app/p2p?devId=D   {"devId", "user" "admin", "password" (the last one
       the device reported and the cloud accepted), "local_key" (assigned at
       activation), "token" (the server tokens: fixture "app_tokens", e.g.
       {"ices": [...], "tcpRelay": {...}}; default {"ices": []})}
  POST /app/signal {devId, msg, moto_id?}
       passes the phone's signalling message to the device as MQTT protocol
       302; with a moto id, the id goes into the message's header
  GET  /app/signal?devId=D&since=N[&moto=M]
       {"next", "msgs"}: the signalling texts of the device's protocol-302
       publications on "smart/device/out/D" (with M: on "/av/moto/M/d/D")
       among what the broker carried from position N on (without N: no
       messages, only the position where a new phone starts following)
"""

import json
import urllib.parse


def device_text(entry):
    """The signalling text of a device's protocol-302 publication, or None."""
    try:
        body = json.loads(entry.get("text", ""))
    except ValueError:
        return None
    if not isinstance(body, dict) or body.get("protocol") != 302:
        return None
    data = body.get("data")
    if isinstance(data, str):
        return data
    return json.dumps(data, separators=(",", ":")) if data is not None else None


def login(cloud, query):
    dev_id = query.get("devId", "")
    dev = next((d for d in cloud.devices if d.get("devId") == dev_id), None)
    if dev is None:
        return 404, {"error": "unknown device"}
    with cloud.lock:
        pws = [p["password"] for p in cloud.passwords if p.get("accepted")]
        token = dict(cloud.fixture.get("app_tokens", {"ices": []}))
    if not pws:
        return 409, {"error": "the device has not reported a password"}
    return 200, {"devId": dev_id, "user": "admin", "password": pws[-1],
                 "local_key": dev["localKey"], "token": token}


def send(cloud, doc):
    msg = doc.get("msg")
    if cloud.mqtt is None or not isinstance(msg, dict):
        return 400, {}
    if doc.get("moto_id"):
        msg.setdefault("header", {})["moto_id"] = doc["moto_id"]
    ok = cloud.mqtt.publish(cloud, {"devId": doc.get("devId"), "protocol": 302, "data": msg})
    return (200 if ok else 500), {}


def poll(cloud, query):
    dev_id = query.get("devId", "")
    moto = query.get("moto", "")
    topic = ("/av/moto/%s/d/%s" % (moto, dev_id)) if moto else "smart/device/out/" + dev_id
    try:
        since = int(query["since"]) if "since" in query else None
    except ValueError:
        return 400, {}
    with cloud.lock:
        if since is None:  # where the phone starts following
            return 200, {"next": len(cloud.mqtt_received), "msgs": []}
        since = max(0, min(since, len(cloud.mqtt_received)))
        got = cloud.mqtt_received[since:]
        nxt = since + len(got)
    msgs = [t for t in (device_text(e) for e in got if e.get("topic") == topic) if t]
    return 200, {"next": nxt, "msgs": msgs}


def handle(cloud, method, raw_path, body):
    """(status, document) of one /app/ request."""
    split = urllib.parse.urlsplit(raw_path)
    query = dict(urllib.parse.parse_qsl(split.query))
    if method == "GET" and split.path == "/app/p2p":
        return login(cloud, query)
    if method == "GET" and split.path == "/app/signal":
        return poll(cloud, query)
    if method == "POST" and split.path == "/app/signal":
        try:
            doc = json.loads(body or b"{}")
        except ValueError:
            return 400, {}
        return send(cloud, doc if isinstance(doc, dict) else {})
    return 404, {}
