#!/usr/bin/env python3
# Another program of the user that claims to be the application on gui.sock with a key it holds
# (as one that read the window's key somewhere would): prints its pid and the daemon's answer as
# one JSON line, then stays connected while the file HOLD exists.
#
#   claimant.py GUI_SOCK KEY [HOLD]
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_client import Client  # noqa: E402

client = Client(sys.argv[1])
answer = client.raw("core.attach_application", {"key": sys.argv[2]})
print(json.dumps({"pid": os.getpid(), "answer": answer}), flush=True)
hold = sys.argv[3] if len(sys.argv) > 3 else None
while hold and os.path.exists(hold):
    time.sleep(0.02)
