#!/usr/bin/env python3
"""check_schema.py SCHEMA DOCUMENT: checks the JSON file DOCUMENT against the
JSON Schema SCHEMA, prints each problem on a line of its own and exits 1 when
there is any (2 when the checker itself cannot run)."""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is missing: apt-get install python3-jsonschema")
    sys.exit(2)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    with open(sys.argv[1]) as f:
        schema = json.load(f)
    with open(sys.argv[2]) as f:
        document = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    problems = sorted(validator_class(schema).iter_errors(document), key=lambda e: list(e.absolute_path))
    for problem in problems:
        where = "/".join(str(p) for p in problem.absolute_path) or "(the document)"
        print(f"{where}: {problem.message}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
