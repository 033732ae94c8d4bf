"""Sample updater package: reports what the updater program gave it."""
import json
import sys

print("kes.updater sample: running", flush=True)
print("argv: " + json.dumps(sys.argv))
print("path: " + json.dumps(sys.path))
print("flags: " + json.dumps({"no_site": sys.flags.no_site,
                              "ignore_environment": sys.flags.ignore_environment,
                              "no_user_site": sys.flags.no_user_site}))
