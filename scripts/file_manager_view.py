#!/usr/bin/python3
"""Shows a drive folder in GNOME Files on a private display and saves a screenshot of the window.

The drive must be installed for the user (scripts/install-user.sh: the extension and its emblems)
and the folder mounted. The window is read through the accessibility tree until every entry of
the folder is listed with its state, then the screen is saved.

Usage: file_manager_view.py FOLDER OUT.png     (exit status 0 once the screenshot is saved)
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drill import Finding  # noqa: E402
from file_manager import Desktop, missing_tools, row_texts, wait_for  # noqa: E402


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    folder, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    missing = missing_tools()
    if missing:
        print("file manager view: not shown, missing %s" % ", ".join(missing), file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="korvane-file-manager-view.")
    desktop = Desktop(work, dict(os.environ))
    try:
        desktop.start()
        desktop.open_folder(folder)
        names = set(os.listdir(folder))
        wait_for(lambda: (lambda rows: names <= set(rows) and all(rows[n].get("Status") for n in names))(row_texts()),
                 "every entry of %s with its state" % folder)
        desktop.screenshot(out)
    except Finding as finding:
        print("file manager view: %s" % finding, file=sys.stderr)
        return 1
    finally:
        desktop.stop()
    return 0 if os.path.exists(out) else 1


if __name__ == "__main__":
    sys.exit(main())
