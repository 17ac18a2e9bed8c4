"""The settings the session tests clear, and a log-service token, imported under a name no
other test folder uses."""
SETTINGS = ("ZYVRA_PACKAGE_INDEX_URL", "ZYVRA_LOG_SERVICE_URL", "ZYVRA_LOG_TOKEN")

# A token of the shape the log service hands out: three Base64url parts joined by dots,
# 654 characters in all.
TOKEN = "eyJhbGciOiJIUzI1NiJ9." + "Q" * 597 + "." + "s1gnaTURE-_" * 3 + "Xx"
assert len(TOKEN) == 654
