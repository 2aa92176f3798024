"""Checks that a call lets other Python threads run while it works."""
import threading


def ticks_during(call):
    """How often another thread ran during call()."""
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(1)

    thread = threading.Thread(target=tick)
    thread.start()
    try:
        before = len(ticks)
        call()
        return len(ticks) - before
    finally:
        done.set()
        thread.join()
