#!/usr/bin/env python3
"""The benchmark's yardstick: the short script a user would write instead of
brimwell, doing the same requests and writes in the plain way (urllib for the
registration and the mailbox, pymongo for the store, one request after the
other), without the tool's checks, lock or output handling.

    reference.py --base URL --mailhog URL --tenant SLUG --email ADDR
                 --mongo-uri URI --db NAME --catalog FILE

Prints the four export lines. Used by bench/run.sh only.
"""
import argparse
import json
import re
import time
import urllib.parse
import urllib.request

import pymongo

ROLES = [
    ("tenant_owner", "Tenant Owner", ["member.info.management", "permission.role.management", "system.management"]),
    ("tenant_admin", "Tenant Admin", ["member.admin.list", "member.admin.read", "member.admin.update",
                                      "member.admin.status", "permission.role.read", "permission.role.write",
                                      "permission.assign.write", "permission.mapping.write",
                                      "permission.policy.reload"]),
    ("member_manager", "Member Manager", ["member.admin.list", "member.admin.read", "member.admin.update",
                                          "member.admin.status"]),
    ("member", "Member", ["member.info.select", "member.info.update"]),
    ("viewer", "Viewer", ["member.info.select", "permission.role.read"]),
]


def post(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req) as resp:
        return json.load(resp)


def otp(mailhog, email):
    query = urllib.parse.urlencode({"kind": "to", "query": email, "start": 0, "limit": 5})
    deadline = time.time() + 10
    while time.time() < deadline:
        with urllib.request.urlopen(f"{mailhog}/api/v2/search?{query}") as resp:
            for item in json.load(resp).get("items") or []:
                m = re.search(r"\b(\d{6})\b", item["Content"]["Body"])
                if m:
                    return m.group(1)
        time.sleep(0.3)
    raise SystemExit("no code")


def granted(names, perms):
    """Permission ids a role gets: listed leaves with their ancestors, listed
    categories with every leaf below them through categories."""
    by_name = {p["name"]: p for p in perms}
    parent = {str(p["_id"]): p.get("parent", "") for p in perms}
    children = {}
    for p in perms:
        children.setdefault(p.get("parent", ""), []).append(p)
    leaf = lambda p: bool(p.get("http_path")) and bool(p.get("http_methods"))
    seen = set()

    def up(i):
        while i and i not in seen:
            seen.add(i)
            i = parent.get(i, "")

    def down(i):
        for c in children.get(i, []):
            up(str(c["_id"])) if leaf(c) else down(str(c["_id"]))

    for name in names:
        p = by_name[name]
        up(str(p["_id"]))
        if not leaf(p):
            down(str(p["_id"]))
    return [str(p["_id"]) for p in perms if str(p["_id"]) in seen]


def main():
    a = argparse.ArgumentParser()
    for opt in ("base", "mailhog", "tenant", "email", "mongo-uri", "db", "catalog"):
        a.add_argument("--" + opt, required=True)
    a.add_argument("--password", default="T3-Frost-Loom-8#")
    a.add_argument("--invite", default="R4VASTON")
    args = a.parse_args()

    reg = post(args.base + "/api/v1/auth/register", {
        "accept_terms_version": "2025-01-01", "display_name": "k6 admin", "email": args.email,
        "invite_code": args.invite, "language": "zh-TW", "marketing_opt_in": False, "password": args.password,
        "tenant_slug": args.tenant})["data"]
    post(args.base + "/api/v1/auth/register/confirm",
         {"challenge_id": reg["challenge_id"], "code": otp(args.mailhog, args.email), "tenant_slug": args.tenant})

    db = pymongo.MongoClient(args.mongo_uri)[args.db]
    tenant_id = args.tenant
    deadline = time.time() + 5
    while time.time() < deadline:
        t = db.tenants.find_one({"slug": args.tenant})
        if t and t.get("tenant_id"):
            tenant_id = t["tenant_id"]
            break
        time.sleep(0.2)

    now = int(time.time() * 1000)
    entries = json.load(open(args.catalog))

    def upsert(e, parent):
        db.permissions.update_one({"name": e["name"]}, {
            "$set": {"parent": parent, "name": e["name"], "http_methods": e.get("http_methods", ""),
                     "http_path": e.get("http_path", ""), "status": e.get("status") or "open",
                     "type": e.get("type") or "backend_user", "update_at": now},
            "$setOnInsert": {"create_at": now}}, upsert=True)

    for e in entries:
        upsert(e, "")
    ids = {p["name"]: str(p["_id"]) for p in db.permissions.find()}
    for e in entries:
        if e.get("parent"):
            upsert(e, ids[e["parent"]])
    perms = list(db.permissions.find().sort("name", 1))

    for key, display, names in ROLES:
        role = db.roles.find_one({"tenant_id": tenant_id, "key": key})
        if role is None:
            role = {"tenant_id": tenant_id, "key": key, "display_name": display, "status": "open",
                    "is_system": True, "create_at": now, "update_at": now}
            db.roles.insert_one(role)
        role_id = str(role["_id"])
        db.role_permissions.delete_many({"tenant_id": tenant_id, "role_id": role_id})
        db.role_permissions.insert_many([{"tenant_id": tenant_id, "role_id": role_id, "permission_id": p,
                                          "create_at": now, "update_at": now} for p in granted(names, perms)])

    admin = db.roles.find_one({"tenant_id": tenant_id, "key": "tenant_admin"})
    try:
        db.user_roles.insert_one({"tenant_id": tenant_id, "uid": reg["uid"], "role_id": str(admin["_id"]),
                                  "source": "manual", "create_at": now, "update_at": now})
    except pymongo.errors.DuplicateKeyError:
        pass
    for k, v in (("ADMIN_EMAIL", args.email), ("ADMIN_PASSWORD", args.password), ("ADMIN_UID", reg["uid"]),
                 ("ADMIN_TENANT_ID", tenant_id)):
        print(f"export {k}='{v}'")


if __name__ == "__main__":
    main()
