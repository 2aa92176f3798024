"""Checks that a call lets other Python threads run while it works."""
import threading
import time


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


def longest_pause_during(call):
    """The longest time in seconds another thread went without running while call() ran, from its start
    to its end: about the whole call when it holds the interpreter lock throughout (the other thread
    still runs as soon as it returns, so this tells long calls apart where ticks_during cannot)."""
    stamps = []
    done = threading.Event()

    def stamp():
        while not done.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.001)

    thread = threading.Thread(target=stamp)
    thread.start()
    try:
        start = time.monotonic()
        call()
        end = time.monotonic()
    finally:
        done.set()
        thread.join()
    during = [start] + [t for t in stamps if start < t < end] + [end]
    return max(b - a for a, b in zip(during, during[1:]))
