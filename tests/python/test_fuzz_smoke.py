"""A short, deterministic fuzz run: a few hundred mutated media files and random calls across the
decoders, the encoder, the image operations and the pre-processing pipelines, in child processes.
It fails on a crash, a hang, a device leak or a success reported for an input that was refused."""
import json
import os
import pathlib
import random
import subprocess
import sys
import time

import cv2
import numpy as np
import pytest

from child_result import Channel
from engine_models import net, write_model

SEED = 2026
MUTANTS_PER_SEED = 60
CHILDREN = 3
CHILD_SECONDS = 50


def mutate(data, rng):
    """One damaged copy of `data`: flipped bytes, a zeroed or repeated span, random bytes put in, or a
    cut, chosen and placed by `rng`."""
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        size = len(data)
        at = rng.randrange(max(size, 1))
        span = rng.randint(1, max(1, min(size - at, 256)))
        kind = rng.randrange(5)
        if kind == 0:
            for i in rng.sample(range(size), min(size, rng.randint(1, 16))):
                data[i] ^= 1 << rng.randrange(8)
        elif kind == 1:
            data[at:at + span] = bytes(span)
        elif kind == 2:
            data[at:at] = data[at:at + span]
        elif kind == 3:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 64)))
        else:
            del data[rng.randint(size // 4, size):]
    return bytes(data)


@pytest.fixture(scope="module")
def plans(make_clip, tmp_path_factory):
    """Each child's plan: the cases, in order, and the seed of its calls."""
    directory = tmp_path_factory.mktemp("fuzz")
    still = directory / "seed.jpg"
    cv2.imwrite(str(still), np.random.default_rng(SEED).integers(0, 256, (24, 40, 3), np.uint8))
    seeds = {
        "decoder": [make_clip("mp4", "h264", (64, 48), 12, 25, gop=4), make_clip("mkv", "h265", (64, 48), 8, 25),
                    make_clip("avi", "mpeg4", (48, 32), 8, 10), still],
        "raw_stream": [make_clip("h264", "h264", (64, 48), 8, 25, gop=3)],
        "multi_decoder": [make_clip("mp4", "h264", (64, 48), 6, 25)],
    }
    rng = random.Random(SEED)
    mutants = {kind: [] for kind in seeds}
    for kind, files in seeds.items():
        for source in files:
            data = source.read_bytes()
            for n in range(MUTANTS_PER_SEED if kind != "multi_decoder" else 15):
                path = directory / f"{source.stem}_{n}{source.suffix}"
                path.write_bytes(mutate(data, rng))
                mutants[kind].append(str(path))
    pictures = [str(still)] + [p for p in mutants["decoder"] if p.endswith(".jpg")]
    cases = [("decoder", p) for p in mutants["decoder"]] + [("raw_stream", p) for p in mutants["raw_stream"]]
    cases += [("multi_decoder", p) for p in mutants["multi_decoder"]]
    cases += [("decoder_images", pictures[i:i + 6]) for i in range(0, len(pictures), 6)]
    for kind, count in (("tqcv", 60), ("encoder", 40), ("image_preprocess", 15), ("engine_preprocess", 10)):
        cases += [(kind, None)] * count
    rng.shuffle(cases)
    # Decoding comes first in each child so that the later calls have real frames to work on.
    cases.sort(key=lambda case: case[0] not in ("decoder", "raw_stream"))
    model = write_model(directory / "identity.tqmodel",
                        net("identity", "identity", stages=(([[1, 3, 4, 4]], [[1, 3, 4, 4]]),)))
    return [{"seed": SEED + child, "cases": cases[child::CHILDREN], "model": model,
             "work": str(tmp_path_factory.mktemp(f"fuzz_out{child}"))} for child in range(CHILDREN)]


def run_child(plan):
    """Starts a child on the plan; its output goes to files, so that no child waits on a full pipe.
    Returns the process, its work directory and the channel it reports on."""
    work = pathlib.Path(plan["work"])
    (work / "plan.json").write_text(json.dumps(plan))
    channel = Channel(work)
    # A crash prints the Python stack of every thread, so that the failure names the call.
    env = channel.env(dict(os.environ, PYTHONFAULTHANDLER="1"))
    with open(work / "stdout", "w") as out, open(work / "stderr", "w") as err:
        return subprocess.Popen([sys.executable, "-m", "fuzz_calls", str(work / "plan.json")], stdout=out,
                                stderr=err, env=env, cwd=work), work, channel


def last_case(reported):
    return f"case {reported['case']}" if reported else "before the first case"


def test_mutated_media_and_random_calls(emu_settings, plans):
    children = [run_child(plan) for plan in plans]
    deadline = time.monotonic() + CHILD_SECONDS
    failures = []
    for child, work, channel in children:
        try:
            child.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
            failures.append(f"hang in {last_case(channel.read())}")
            continue
        reported = channel.read()
        if child.returncode != 0:
            stderr = (work / "stderr").read_text()
            failures.append(f"exit {child.returncode} in {last_case(reported)}:\n{stderr[-2000:]}")
            continue
        failures += [f"violation: {text}" for text in reported["violations"]]
        leaks = reported["leaks"]
        if any(leaks.values()):
            failures.append(f"device leaks: {leaks}")
    assert not failures, "\n".join(failures)
