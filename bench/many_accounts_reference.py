#!/usr/bin/python3
"""Many admins the way a user would script it: a thread pool that registers,
reads the code from the mailbox and confirms, then one bulk grant in the store.

  many_accounts_reference.py BASE MAILBOX MONGO_URI DB TENANT PATTERN COUNT PARALLEL

PATTERN holds {n}, numbered 1 to COUNT. The tenant's roles must exist already.
Prints one JSON array of the accounts, as the tool's -output json does.
"""
import concurrent.futures
import json
import re
import sys
import time
import urllib.parse
import urllib.request

import pymongo
from bson import ObjectId

base, mailbox, mongo_uri, db_name, tenant, pattern, count, parallel = sys.argv[1:9]
count, parallel = int(count), int(parallel)
password = "Pw-123"
code_re = re.compile(r"\b(\d{6})\b")


def post(path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as resp:
        envelope = json.load(resp)
    if envelope.get("code") != 102000:
        raise RuntimeError(f"{path}: {envelope}")
    return envelope.get("data") or {}


def wait_for_code(email, timeout=10.0):
    url = f"{mailbox}/api/v2/search?kind=to&query={urllib.parse.quote(email)}&start=0&limit=5"
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        with urllib.request.urlopen(url, timeout=10) as resp:
            for item in json.load(resp).get("items") or []:
                m = code_re.search(item["Content"]["Body"])
                if m:
                    return m.group(1)
        time.sleep(0.3)
    raise RuntimeError(f"no code for {email}")


def one(n):
    email = pattern.replace("{n}", str(n))
    reg = post("/api/v1/auth/register", {
        "accept_terms_version": "2025-01-01", "display_name": "k6 admin", "email": email,
        "invite_code": "R4VASTON", "language": "zh-TW", "marketing_opt_in": False,
        "password": password, "tenant_slug": tenant})
    code = wait_for_code(email)
    post("/api/v1/auth/register/confirm", {"challenge_id": reg["challenge_id"], "code": code, "tenant_slug": tenant})
    return email, reg["uid"]


with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
    accounts = list(pool.map(one, range(1, count + 1)))

db = pymongo.MongoClient(mongo_uri)[db_name]
tenant_id = db.tenants.find_one({"slug": tenant})["tenant_id"]
role = db.roles.find_one({"tenant_id": tenant_id, "key": "tenant_admin"})
now = int(time.time() * 1000)
held = {g["uid"] for g in db.user_roles.find({"tenant_id": tenant_id, "role_id": str(role["_id"]),
                                               "uid": {"$in": [uid for _, uid in accounts]}})}
missing = [{"_id": ObjectId(), "tenant_id": tenant_id, "uid": uid, "role_id": str(role["_id"]), "source": "manual",
            "create_at": now, "update_at": now} for _, uid in accounts if uid not in held]
if missing:
    db.user_roles.insert_many(missing, ordered=True)
json.dump([{"ADMIN_EMAIL": e, "ADMIN_PASSWORD": password, "ADMIN_UID": u, "ADMIN_TENANT_ID": tenant_id}
           for e, u in accounts], sys.stdout)
print()
