#!/usr/bin/env python3
"""Checks that a database holds exactly one clean seed of a tenant:

    check_seed.py --mongo-uri URI --db NAME --tenant-id ID --catalog FILE --accounts N

the catalog's permissions once each, each with its parent's id; the five
system roles once each; their links 17/11/5/4/5, each permission once per
role and nothing else in the tenant; N grants of tenant_admin, one per
account; no seed lease left. Prints "exact" and exits 0, or prints what
differs and exits 1. Used by bench/run.sh only.
"""
import argparse
import collections
import json
import sys

import pymongo

LINKS = {"tenant_owner": 17, "tenant_admin": 11, "member_manager": 5, "member": 4, "viewer": 5}


def main():
    a = argparse.ArgumentParser()
    for opt in ("mongo-uri", "db", "tenant-id", "catalog"):
        a.add_argument("--" + opt, required=True)
    a.add_argument("--accounts", type=int, required=True)
    args = a.parse_args()
    db = pymongo.MongoClient(args.mongo_uri)[args.db]
    wrong = []

    entries = json.load(open(args.catalog))
    perms = list(db.permissions.find())
    by_name = collections.defaultdict(list)
    for p in perms:
        by_name[p["name"]].append(p)
    if len(perms) != len(entries) or any(len(v) != 1 for v in by_name.values()):
        wrong.append(f"{len(perms)} permissions for {len(entries)} catalog entries")
    for e in entries:
        stored = by_name.get(e["name"])
        if not stored:
            wrong.append(f"{e['name']} missing")
            continue
        want = str(by_name[e["parent"]][0]["_id"]) if e.get("parent") and by_name.get(e["parent"]) else ""
        if stored[0].get("parent", "") != want:
            wrong.append(f"{e['name']} has parent {stored[0].get('parent')!r}, not {want!r}")

    roles = list(db.roles.find({"tenant_id": args.tenant_id}))
    keys = collections.Counter(r["key"] for r in roles)
    if keys != collections.Counter(LINKS.keys()):
        wrong.append(f"roles {dict(keys)}")
    role_key = {str(r["_id"]): r["key"] for r in roles}
    links = list(db.role_permissions.find({"tenant_id": args.tenant_id}))
    per_role = collections.Counter(role_key.get(l["role_id"], "<no role>") for l in links)
    pairs = collections.Counter((l["role_id"], l["permission_id"]) for l in links)
    if dict(per_role) != LINKS or any(n != 1 for n in pairs.values()):
        wrong.append(f"links {dict(per_role)}")

    admin = [str(r["_id"]) for r in roles if r["key"] == "tenant_admin"]
    grants = list(db.user_roles.find({"tenant_id": args.tenant_id}))
    per_uid = collections.Counter(g["uid"] for g in grants)
    if len(per_uid) != args.accounts or any(n != 1 for n in per_uid.values()) or \
            any(g["role_id"] not in admin for g in grants):
        wrong.append(f"{len(grants)} grants for {len(per_uid)} accounts (want {args.accounts}, one each)")
    if db.brimwell_locks.count_documents({}) != 0:
        wrong.append("a seed lease is left")

    print("exact" if not wrong else "; ".join(wrong))
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
