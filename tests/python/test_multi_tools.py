"""The dry-run and multi-TPU performance tools (_dryrun, _perf) and their tables."""
import re

import pytest

import kova
from engine_models import DEVICES, net, write_model


@pytest.fixture(scope="module")
def two_networks(tmp_path_factory):
    """Network "sum" with two stages (batch 1 and 4) and a two-input network "add" with one stage."""
    return write_model(
        tmp_path_factory.mktemp("tools") / "tools.tqmodel",
        net("sum", "sample_sum", stages=(([[1, 5]], [[1, 1]]), ([[4, 5]], [[4, 1]]))),
        net("add", "add", inputs=(("data", "float32", 1.0), ("mask", "int8", 0.5)),
            stages=(([[2, 3], [2, 3]], [[2, 3]]),)),
    )


def table_rows(out):
    """Cells of the header and of every row of the printed table, with the layout checked."""
    text = out.replace("\x1b[0;32m", "").replace("\x1b[0m", "")
    lines = text.strip("\n").split("\n")
    widths = [len(cell) - 2 for cell in lines[0].split("+")[1:-1]]
    assert lines[0] == "+" + "+".join("-" * (w + 2) for w in widths) + "+"
    assert lines[2] == lines[0].replace("-", "=")
    assert lines[4::2] == [lines[0]] * len(lines[3::2])
    rows = []
    for line in [lines[1]] + lines[3::2]:
        cells = line.split("|")[1:-1]
        assert [len(c) - 2 for c in cells] == widths
        for cell in cells:  # centred, the odd blank on the right
            text = cell.strip()
            left = len(cell) - len(cell.lstrip(" ")) - 1
            right = len(cell) - len(cell.rstrip(" ")) - 1
            assert right - left in (0, 1), cell
        rows.append([c.strip() for c in cells])
    return rows


def test_dryrun_table_and_tpu_time(emu_settings, two_networks, capfd, monkeypatch):
    monkeypatch.setenv("LOOPNUM", "1")
    capfd.readouterr()
    before = emu_settings.counters(0)
    kova._dryrun(two_networks)
    after = emu_settings.counters(0)
    rows = table_rows(capfd.readouterr().out)
    assert rows[0] == ["net_name", "in_node", "in_shape", "out_node", "out_shape", "npu_time", "total_time"]
    assert [r[:5] for r in rows[1:]] == [
        ["sum", "x(float32)", "( 1 5 )", "y(float32)", "( 1 1 )"],
        ["sum", "x(float32)", "( 4 5 )", "y(float32)", "( 4 1 )"],
        ["add", "data(float32)mask(int8)", "( 2 3 )( 2 3 )", "y(float32)", "( 2 3 )"],
    ]
    npu = [float(r[5]) for r in rows[1:]]
    total = [float(r[6]) for r in rows[1:]]
    # one launch per stage: npu_time is the device's accounted TPU time of that launch, in ms
    # (the device counts whole microseconds, so each figure may be 1 us off)
    assert after["launches"] - before["launches"] == 3
    assert sum(npu) == pytest.approx((after["tpu_time_us"] - before["tpu_time_us"]) / 1000, abs=0.0035)
    assert all(t + 0.0015 >= n for t, n in zip(total, npu))


@pytest.mark.parametrize("value, launches", [(None, 10), ("3", 3), ("2abc", 2), ("  4", 4)])
def test_loop_count_from_environment(emu_settings, two_networks, capfd, monkeypatch, value, launches):
    if value is None:
        monkeypatch.delenv("LOOPNUM", raising=False)
    else:
        monkeypatch.setenv("LOOPNUM", value)
    before = emu_settings.counters(0)["launches"]
    kova._dryrun(two_networks)
    assert emu_settings.counters(0)["launches"] - before == 3 * launches


@pytest.mark.parametrize("value, error, message", [
    ("abc", ValueError, "stoi"),
    ("99999999999", IndexError, "stoi"),
    ("0", ValueError, "LOOPNUM must be at least 1"),
])
def test_bad_loop_count_raises(emu_settings, two_networks, monkeypatch, value, error, message):
    monkeypatch.setenv("LOOPNUM", value)
    with pytest.raises(error, match=message):
        kova._dryrun(two_networks)
    with pytest.raises(error, match=message):
        kova._perf(two_networks, [0])


def test_perf_table_formulas(four_devices, two_networks, capfd, monkeypatch):
    monkeypatch.setenv("LOOPNUM", "3")
    ids = [0, 1, 2, 3]
    capfd.readouterr()
    before = [four_devices.counters(d) for d in ids]
    kova._perf(two_networks, ids)
    after = [four_devices.counters(d) for d in ids]
    rows = table_rows(capfd.readouterr().out)
    assert rows[0] == ["net_name", "tpu_id", "batch", "in_node", "out_node", "total_time(ms)", "throughput(ips)"]
    assert [r[:5] for r in rows[1:]] == [
        ["sum", "[ 0 1 2 3 ]", "1", "x(float32)", "y(float32)"],
        ["sum", "[ 0 1 2 3 ]", "4", "x(float32)", "y(float32)"],
        ["add", "[ 0 1 2 3 ]", "2", "data(float32)mask(int8)", "y(float32)"],
    ]
    # every TPU ran every stage LOOPNUM times
    assert [a["launches"] - b["launches"] for a, b in zip(after, before)] == [9] * 4
    tpu_ms_per_launch = sum(a["tpu_time_us"] - b["tpu_time_us"] for a, b in zip(after, before)) / 1000 / (4 * 9)
    totals = [float(r[5]) for r in rows[1:]]
    # the mean wall time per launch covers at least the accounted TPU time per launch
    assert sum(totals) / 3 + 0.0015 >= tpu_ms_per_launch
    for row, total in zip(rows[1:], totals):
        batch, throughput = int(row[2]), int(row[6])
        images = len(ids) * batch * 1000
        # the mean behind the 3-decimal total lies within half a unit of the last decimal
        assert images / (total + 0.0005) - 1 <= throughput
        if total > 0.0005:
            assert throughput <= images / (total - 0.0005) + 1
