"""The failure sweep runs in a child interpreter of its own: a release call that refuses keeps its memory
live, as documented, and that memory must not reach the tests that run after the sweep in the test's
process. The child takes one request at a time on its stdin and answers on a pipe of its own (native code
logs to its stdout and stderr, which go to a log file).

Run as a script, this module is the child; SweepWorker is the test's side."""
import json
import os
import pathlib
import select
import subprocess
import sys
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
# Longer than any case takes under the sanitizers, shorter than pytest's own deadline for a test.
ANSWER_SECONDS = 120
LOG_TAIL_LINES = 60


class SweepWorker:
    """A child interpreter that runs sweep requests; started on the first request and again after it died."""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self.log_path = self.directory / "worker.log"
        self.process = None
        self.answers = None

    def request(self, **request):
        """The child's answer to `request`; AssertionError with the child's report when it failed."""
        if self.process is None:
            self._start()
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        line = self._read_line(time.monotonic() + ANSWER_SECONDS)
        if line is None:
            self.close()
            raise AssertionError(f"no answer in {ANSWER_SECONDS} s to {request}; the worker's log ends:\n"
                                 + self._log_tail())
        if not line:
            self.close()
            raise AssertionError(f"the worker died on {request}; its log ends:\n" + self._log_tail())
        answer = json.loads(line)
        if not answer["ok"]:
            raise AssertionError(answer["error"])
        return answer["value"]

    def close(self):
        if self.process is None:
            return
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.answers)
        self.process = None

    def _start(self):
        read_end, write_end = os.pipe()
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), env.get("PYTHONPATH")]))
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen([sys.executable, str(HERE / "sweep_worker.py"), str(write_end),
                                             str(self.directory)], stdin=subprocess.PIPE, stdout=log,
                                            stderr=subprocess.STDOUT, pass_fds=(write_end,), env=env, text=True)
        os.close(write_end)
        self.answers = read_end

    def _read_line(self, deadline):
        """One line from the child: None past the deadline, "" when it ended."""
        data = b""
        while not data.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self.answers], [], [], remaining)[0]:
                return None
            chunk = os.read(self.answers, 65536)
            if not chunk:
                return ""
            data += chunk
        return data.decode()

    def _log_tail(self):
        return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-LOG_TAIL_LINES:])


def serve(answers, directory):
    """The child: answers each request of stdin on `answers`."""
    from sweep_core import clean_call_counts, run_case
    from sweep_resources import SweepResources
    from test_failure_sweep import SCENARIOS

    resources = SweepResources(directory)

    def counts():
        found = {}
        for name, scenario in SCENARIOS.items():
            try:
                found[name] = clean_call_counts(scenario, resources)
            except Exception:  # test_clean_run_makes_device_calls_and_repeats shows why
                found[name] = {}
        return found

    def clean(scenario):
        assert clean_call_counts(SCENARIOS[scenario], resources), "no device call to sweep"
        run_case(SCENARIOS[scenario], resources, "no_such_function", 1)

    def case(scenario, function, n):
        run_case(SCENARIOS[scenario], resources, function, n)

    operations = {"counts": counts, "clean": clean, "case": case}
    for line in sys.stdin:
        request = json.loads(line)
        try:
            answer = {"ok": True, "value": operations[request.pop("op")](**request)}
        except BaseException:  # every failure goes back to the test
            answer = {"ok": False, "error": traceback.format_exc()}
        answers.write(json.dumps(answer) + "\n")
        answers.flush()


if __name__ == "__main__":
    with os.fdopen(int(sys.argv[1]), "w") as answer_pipe:
        serve(answer_pipe, sys.argv[2])
