"""The decoder's option environment and the options it passes on."""
import pytest

import kova
from decoder_helpers import read_all


def test_set_decoder_env_steers_the_next_decoder(make_clip, handle):
    clip = make_clip(codec="h264", frames=20, gop=5)
    assert kova.set_decoder_env("skip_non_idr", "1") == 0
    try:
        key_frames_only = len(read_all(kova.Decoder(str(clip)), handle)[0])
    finally:
        kova.set_decoder_env("skip_non_idr", "0")
    assert key_frames_only == 4
    assert len(read_all(kova.Decoder(str(clip)), handle)[0]) == 20


# An MPEG-4 clip goes to a software decoder, which takes neither the layout the library asks of the
# hardware decoders (output_format) nor skip_non_idr.
@pytest.mark.parametrize("env, warned", [
    ({}, None),
    ({"KOVA_DECODER_skip_non_idr": "1"}, "decoder options not used by the input or the codec: skip_non_idr=1"),
])
def test_only_options_the_user_set_are_warned_about_when_unused(make_clip, run_python, env, warned):
    clip = make_clip(container="avi", codec="mpeg4", frames=2)
    result = run_python(f"""
        import kova
        kova.set_loglevel(kova.DEBUG)
        kova.Decoder({str(clip)!r}, True)
        """, env=env)
    lines = (result.stdout + result.stderr).splitlines()
    assert [line.split("] ")[-1] for line in lines if "[warning]" in line] == ([warned] if warned else [])
    assert any("[debug]" in line and "output_format=101" in line for line in lines)


def test_only_decoder_variables_are_listed(make_clip, run_python):
    clip = make_clip(codec="h264", frames=2)
    result = run_python(f"""
        import kova
        kova.set_loglevel(kova.INFO)
        kova.Decoder({str(clip)!r})
        """, env={"KOVA_DECODER_max_delay": "123", "UNRELATED_TOKEN": "hidden-value"})
    shown = result.stdout + result.stderr
    assert "KOVA_DECODER_max_delay" in shown
    assert "hidden-value" not in shown
