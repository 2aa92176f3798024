"""Runs every benchmark under bench/ (files named bench_*.py) in its own process."""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).parent
failed = 0
for script in sorted(here.glob("bench_*.py")):
    print(f"== {script.stem}", flush=True)
    failed |= subprocess.call([sys.executable, str(script)], cwd=here) != 0
sys.exit(failed)
