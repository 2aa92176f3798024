"""A child interpreter's result, handed to the test through a file of its own.

Native code logs to the child's stdout and stderr at any moment, from its own threads too, so a
result printed there can be cut by a log line. The test still reads those streams for what it
checks about the logs; the result comes through here.

In the child: `from child_result import report; report(value)`. In the test: start the child with
`Channel(directory).env(...)` and read what it reported with `channel.read()`."""
import json
import os
import pathlib

VARIABLE = "KOVA_CHILD_RESULT"
HERE = pathlib.Path(__file__).resolve().parent


def report(value):
    """Hands `value` (anything JSON holds) to the test; a later call replaces it. The file is
    replaced whole, so a child killed at any point leaves the previous value readable."""
    path = os.environ[VARIABLE]
    with open(path + ".new", "w") as out:
        json.dump(value, out)
    os.replace(path + ".new", path)


class Channel:
    """Where a child started with env() reports, in `directory` (one child at a time)."""

    def __init__(self, directory):
        self.path = pathlib.Path(directory) / "child_result.json"
        self.path.unlink(missing_ok=True)  # a value left by an earlier child is not this one's

    def env(self, base=None):
        """`base` (this process's environment by default) with the file to report to, and this
        directory on the module path so that the child can import this module."""
        env = dict(os.environ if base is None else base)
        env[VARIABLE] = str(self.path)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), env.get("PYTHONPATH")]))
        return env

    def read(self):
        """The value the child reported last, None if it reported nothing."""
        try:
            return json.loads(self.path.read_text())
        except FileNotFoundError:
            return None
