"""A call run in a thread of its own, for tests that watch a session block
or race another."""

import threading


def in_thread(fn):
    """Runs fn in a thread; the returned box gets its "result" or "error"."""
    box = {}

    def body():
        try:
            box["result"] = fn()
        except Exception as e:  # noqa: BLE001 - handed to the test
            box["error"] = e

    t = threading.Thread(target=body)
    t.start()
    return t, box
