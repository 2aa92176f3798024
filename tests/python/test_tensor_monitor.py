import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import kova
from child_result import Channel


pytestmark = pytest.mark.usefixtures("emu")


def test_temperatures(emu):
    emu.set_temperatures(0, 41, 57)
    assert (kova.get_board_temp(0), kova.get_chip_temp(0)) == (41, 57)


def test_dev_stat_reports_total_used_and_utilisation(emu):
    stat = kova.get_dev_stat(0)
    assert len(stat) == 3 and stat[0] > 0 and 0 <= stat[1] <= stat[0] and 0 <= stat[2] <= 100
    assert kova.get_tpu_util(0) == stat[2]


def test_available_tpu_num_follows_device_count(emu):
    emu.set_device_count(3)
    assert kova.get_available_tpu_num() == 3


def test_device_count_failure(emu):
    emu.fail_next("tq_dev_getcount")
    with pytest.raises(kova.KovaDeviceError, match="^tq_dev_getcount failed$"):
        kova.get_available_tpu_num()


QUERIES = ["get_board_temp", "get_chip_temp", "get_dev_stat", "get_tpu_util", "get_vpu_util", "get_vpp_util"]


@pytest.mark.parametrize("name", QUERIES)
def test_unknown_device_refused_without_leaving_a_context(emu, name):
    before = emu.counters()["open_contexts"]
    with pytest.raises(kova.KovaDeviceError, match="^tq_dev_request failed$"):
        getattr(kova, name)(5)
    assert emu.counters()["open_contexts"] == before


@pytest.mark.parametrize(
    "name, function, message",
    [("get_board_temp", "tq_get_board_temp", "tq_get_board_temp failed"),
     ("get_chip_temp", "tq_get_chip_temp", "tq_get_chip_temp failed"),
     ("get_dev_stat", "tq_get_stat", "tq_get_stat failed"),
     ("get_tpu_util", "tq_get_stat", "tq_get_stat failed"),
     ("get_vpu_util", "tq_get_chipid", "tq_get_chipid failed"),
     ("get_vpp_util", "tq_get_chipid", "tq_get_chipid failed")],
)
def test_query_failure_frees_the_context(emu, name, function, message):
    before = emu.counters()["open_contexts"]
    emu.fail_next(function)
    with pytest.raises(kova.KovaDeviceError, match=f"^{message}$"):
        getattr(kova, name)(0)
    assert emu.counters()["open_contexts"] == before


def test_device_id_is_positional_only():
    with pytest.raises(TypeError):
        kova.get_board_temp(dev_id=0)


# The status files live under /proc, which cannot be written: each scenario runs in a
# private mount namespace where a temporary directory is bound over /proc.
SCENARIO = textwrap.dedent(
    """
    import kova
    from child_result import report
    results = {}
    for name in ("get_vpp_util", "get_vpu_util"):
        try:
            results[name] = getattr(kova, name)(0)
        except Exception as e:
            results[name] = [type(e).__name__, str(e)]
    report(results)
    """
)


@pytest.fixture
def proc_files(tmp_path):
    if os.environ.get("KOVA_SANITIZE"):
        # The runtime finds the stack's bounds in /proc/self/maps; without them it reports
        # every thrown exception as a stack overflow.
        pytest.skip("the sanitizer runtime needs the real /proc, which the scenario replaces")
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not available")
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here: {probe.stderr.decode().strip()}")

    def run(files, chip="TQ7310X"):
        root = tmp_path / "proc"
        (root / "velm").mkdir(parents=True, exist_ok=True)
        for name, text in files.items():
            (root / name).write_text(text)
        channel = Channel(tmp_path)
        script = f'mount --bind "{root}" /proc && exec "{sys.executable}" -c "$0"'
        out = subprocess.run(["unshare", "-m", "sh", "-c", script, SCENARIO], capture_output=True, text=True,
                             env=channel.env(dict(os.environ, TQEMU_CHIP=chip)), timeout=60)
        results = channel.read()
        assert results is not None, out.stdout + out.stderr
        return results, out.stdout

    return run


def test_utilisation_read_from_status_files(proc_files):
    results, _ = proc_files({"vppinfo": "core0:5%|7%\nno digits here\ncore1:12%|0%\n",
                             "vpuinfo": "a:1%|2%\nb:30%|4%\nc:0%|0%\n"})
    assert results == {"get_vpp_util": [5, 12], "get_vpu_util": [1, 30, 0]}


def test_utilisation_without_matching_lines(proc_files):
    results, _ = proc_files({"vppinfo": "idle\n5% busy\n", "vpuinfo": ""})
    assert results == {"get_vpp_util": [], "get_vpu_util": []}


def test_missing_status_files(proc_files):
    results, stdout = proc_files({})
    assert results == {"get_vpp_util": ["KovaDeviceError", "get_vpp_util failed"], "get_vpu_util": []}
    assert "File open failed: /proc/vppinfo " in stdout and "File open failed: /proc/vpuinfo" in stdout


def test_third_generation_reads_its_own_directory(proc_files):
    results, _ = proc_files({"vppinfo": "x:1%|1%\n", "velm/vppinfo": "x:9%|1%\n", "velm/vpuinfo": "y:8%|1%\n"},
                            chip="TQ7350")
    assert results == {"get_vpp_util": [9], "get_vpu_util": [8]}


def test_value_too_large_for_an_int(proc_files):
    results, _ = proc_files({"vppinfo": "x:99999999999%|1%\n", "vpuinfo": "x:3%|1%\n"})
    assert results == {"get_vpp_util": ["IndexError", "stoi"], "get_vpu_util": [3]}
