"""The emulator's control module as tests use it."""
import pytest


def test_reset_restores_settings_and_counters_start_clean(emu_settings):
    import numpy as np

    import kova
    from engine_models import affine_onnx, pack_tool

    network = pack_tool.network("a", [pack_tool.tensor("x")], [pack_tool.tensor("y")],
                                [pack_tool.stage([[2, 4]], [[2, 4]])], pack_tool.onnx_program(affine_onnx()))
    data = pack_tool.pack([network])
    engine = kova.Engine(data, len(data), 0, kova.SYSIO)
    engine.process("a", {"x": np.ones((2, 4), np.float32)})
    del engine
    kova.Tensor(kova.Handle(0), np.zeros(1 << 20, np.float32))  # dropped at once: its 4 MiB block is kept for reuse
    counted = emu_settings.counters(0)
    assert all(counted[k] > 0 for k in ("launches", "kept_bytes", "compiled_models", "compiled_streams")), counted
    emu_settings.set_device_count(4)
    assert emu_settings.device_count() == 4
    emu_settings.reset()
    assert emu_settings.device_count() == 1
    counters = emu_settings.counters(0)
    assert set(counters) == {"open_contexts", "live_allocations", "live_bytes", "live_mappings", "launches",
                             "tpu_time_us", "kept_bytes", "compiled_models", "compiled_streams"}
    assert [counters[k] for k in ("launches", "kept_bytes", "compiled_models", "compiled_streams")] == [0, 0, 0, 0]


@pytest.mark.parametrize(
    "call",
    [
        lambda emu: emu.set_device_count(0),
        lambda emu: emu.set_generation(0, "TQ9999"),
        lambda emu: emu.set_host_mode(0, 2),
        lambda emu: emu.set_temperatures(99, 40, 40),
        lambda emu: emu.fail_next("", 1),
        lambda emu: emu.fail_at("", 1),
        lambda emu: emu.fail_at("tq_get_chipid", -1),
        lambda emu: emu.counters(99),
    ],
)
def test_invalid_settings_are_refused(emu_settings, call):
    with pytest.raises(ValueError):
        call(emu_settings)


def test_environment_sets_startup_settings(run_python, tmp_path):
    code = """
        import emu
        from child_result import report
        counts = [emu.device_count()]
        emu.set_device_count(1)
        emu.reset()
        report(counts + [emu.device_count()])
    """
    result = run_python(code, env={"TQEMU_DEVICES": "3", "TQEMU_CHIP": "nonsense"})
    assert result.report == [3, 3]
    assert "ignoring TQEMU_CHIP=nonsense" in result.stderr


def test_call_counts_name_the_calls_that_fail_at_can_fail(emu):
    import numpy as np

    import kova

    handle = kova.Handle(0)
    emu.count_calls()
    made = [kova.Tensor(handle, np.zeros(16, np.float32)) for _ in range(2)]
    counts = emu.call_counts()
    assert counts["tq_malloc_device_byte_heap_mask"] == 2, counts
    emu.count_calls(False)
    emu.fail_at("tq_malloc_device_byte_heap_mask", 2)
    made.append(kova.Tensor(handle, np.zeros(16, np.float32)))  # the first call passes
    with pytest.raises(RuntimeError):
        kova.Tensor(handle, np.zeros(16, np.float32))
    made.append(kova.Tensor(handle, np.zeros(16, np.float32)))  # and so do the calls after it
    assert emu.call_counts() == counts  # not counted while off
    emu.reset()
    assert emu.call_counts() == {}
