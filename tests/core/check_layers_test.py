#!/usr/bin/env python3
"""scripts/check-layers on a copy of the helper: passes as it is, fails on each kind of
wrong-way or undeclared edge planted into the copy."""

import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(sys.argv[1])
CHECK = os.path.join(ROOT, "scripts", "check-layers")


def append(path, text):
    with open(path, "a", encoding="utf-8") as f:
        f.write(text)


def replace(path, old, new):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    assert old in text, (path, old)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, 1))


# (what is planted, how to plant it in the copy's BrevantoHelper/, what the check must say)
CASES = [
    ("nothing", lambda h: None, None),
    ("an interface header reaching the model",
     lambda h: append(os.path.join(h, "platform/AudioHal.h"), '#include "core/model/HelperModel.h"\n'),
     "brevanto_model is a layer above brevanto_platform"),
    ("a subsystem reaching a sibling above it",
     lambda h: append(os.path.join(h, "mac/MacInfo.cpp"), '#include "audio/AudioControl.h"\n'),
     "brevanto_audio is a layer above brevanto_mac"),
    ("a lower library that is not declared",
     lambda h: append(os.path.join(h, "core/server/ServerTypes.h"), '#include "core/log/Log.h"\n'),
     "brevanto_server does not declare brevanto_log"),
    ("a folder that is no library",
     lambda h: (os.makedirs(os.path.join(h, "extra")), append(os.path.join(h, "extra/Extra.h"), "#pragma once\n")),
     "BrevantoHelper/extra: a folder that belongs to no library"),
    ("a wrong-way link declared to make an include pass",
     lambda h: replace(os.path.join(h, "CMakeLists.txt"),
                       "target_link_libraries(brevanto_ports PUBLIC",
                       "target_link_libraries(brevanto_ports PUBLIC brevanto_model"),
     "brevanto_ports declares brevanto_model"),
]


def main():
    failures = 0
    for name, plant, expected in CASES:
        with tempfile.TemporaryDirectory() as scratch:
            shutil.copytree(os.path.join(ROOT, "BrevantoHelper"), os.path.join(scratch, "BrevantoHelper"))
            for kit in ("BrevantoKit", "BrevantoUI"):
                os.symlink(os.path.join(ROOT, kit), os.path.join(scratch, kit))
            plant(os.path.join(scratch, "BrevantoHelper"))
            run = subprocess.run([sys.executable, CHECK, scratch], capture_output=True, text=True)
            if expected is None:
                ok = run.returncode == 0
            else:
                ok = run.returncode == 1 and expected in run.stderr
            if not ok:
                failures += 1
                print(f"FAIL {name}: exit {run.returncode}\n{run.stderr}", file=sys.stderr)
            else:
                print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
