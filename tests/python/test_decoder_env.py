"""The decoder's option environment and the options it passes on."""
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


def test_options_no_one_takes_are_reported(make_clip, run_python):
    clip = make_clip(container="avi", codec="mpeg4", frames=2)
    result = run_python(f"""
        import kova
        kova.Decoder({str(clip)!r}, True)
        """)
    assert "decoder options not used by the input or the codec: output_format=101" in result.stdout + result.stderr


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
