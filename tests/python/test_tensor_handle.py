import os

import pytest

import kova


pytestmark = pytest.mark.usefixtures("emu")


def test_handle_reports_device_id_and_serial(emu):
    emu.set_serial(0, "SN-4711")
    handle = kova.Handle(0)
    assert handle.get_device_id() == 0
    assert handle.get_sn() == "SN-4711"


def test_serial_query_failure_gives_error_text(emu):
    handle = kova.Handle(0)
    emu.fail_next("tq_get_sn")
    assert handle.get_sn() == "Error"


def test_device_stays_open_while_a_tensor_holds_a_copy(emu):
    before = emu.counters()["open_contexts"]
    handle = kova.Handle(0)
    tensor = kova.Tensor(handle, [4], kova.TQ_INT8, False, True)
    del handle
    assert emu.counters()["open_contexts"] == before + 1
    del tensor
    assert emu.counters()["open_contexts"] == before


def test_each_handle_opens_its_own_context(emu):
    before = emu.counters()["open_contexts"]
    first, second = kova.Handle(0), kova.Handle(0)
    assert emu.counters()["open_contexts"] == before + 2
    del first
    assert emu.counters()["open_contexts"] == before + 1
    assert second.get_device_id() == 0
    del second
    assert emu.counters()["open_contexts"] == before


def test_unknown_device_refused(emu, capfd):
    before = emu.counters()["open_contexts"]
    with pytest.raises(kova.KovaDeviceError, match="^init device failure$"):
        kova.Handle(7)
    assert "the given TPU id '7' is invalid!" in capfd.readouterr().out
    assert emu.counters()["open_contexts"] == before


def test_failed_request_leaves_nothing_open(emu):
    before = emu.counters()["open_contexts"]
    emu.fail_next("tq_dev_request")
    with pytest.raises(kova.KovaDeviceError, match="^init device failure$"):
        kova.Handle(0)
    assert emu.counters()["open_contexts"] == before


VORIN_CHIP = "TR520AH" if os.cpu_count() == 6 else "TQ7350"


@pytest.mark.parametrize(
    "board, chip",
    [
        ("EVB-7310X-A", "TQ7310X"),
        ("card 7310x", "TQ7310X"),
        ("SC-7310", "TQ7310"),
        ("SE7350-box", "TQ7350"),
        ("TR520-mini", "TR520AH"),
        ("tr520 mini", "TR520AH"),
        ("Vorin2", VORIN_CHIP),
        ("other board", "NOT 7310, 7310X, TQ7350, or TR520AH !"),
    ],
)
def test_target_from_board_name(emu, board, chip):
    emu.set_board_name(0, board)
    assert kova.Handle(0).get_target() == chip


def test_target_is_cached_after_success_only(emu):
    emu.set_board_name(0, "SC-7310")
    handle = kova.Handle(0)
    emu.fail_next("tq_get_board_name")
    assert handle.get_target() == "Error"
    assert handle.get_target() == "TQ7310"
    emu.set_board_name(0, "SE7350")
    assert handle.get_target() == "TQ7310"
    assert kova.Handle(0).get_target() == "TQ7350"


def test_unrecognised_board_text_is_cached(emu):
    emu.set_board_name(0, "mystery")
    handle = kova.Handle(0)
    assert handle.get_target() == "NOT 7310, 7310X, TQ7350, or TR520AH !"
    emu.set_board_name(0, "SC-7310")
    assert handle.get_target() == "NOT 7310, 7310X, TQ7350, or TR520AH !"
