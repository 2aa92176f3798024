"""The main job on a short clip: two channels on two emulated TPUs, each written as an H.264 MP4."""
import os
import pathlib
import subprocess
import sys

import pytest

from media_fixtures import probe_frame_count

REPO = pathlib.Path(__file__).resolve().parents[2]
VTEST = pathlib.Path("/usr/share/doc/opencv-doc/examples/data/vtest.avi")
FRAMES = 30


def test_demo_writes_every_frame_of_every_channel(tmp_path, yolox_onnx):
    if not VTEST.exists():
        pytest.skip(f"{VTEST} not found (run scripts/setup.sh)")
    clip = tmp_path / "short.avi"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(VTEST), "-frames:v", str(FRAMES), "-c", "copy",
                    str(clip)], check=True)
    out = tmp_path / "out"
    env = dict(os.environ, KOVA_MODELS_DIR=str(yolox_onnx.parent))
    result = subprocess.run([sys.executable, str(REPO / "examples" / "demo.py"), str(clip), "--channels", "2",
                             "--tpus", "2", "--output", str(out)],
                            capture_output=True, text=True, env=env, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"{2 * FRAMES} frames in" in result.stdout
    assert "end to end" in result.stdout
    for channel in (0, 1):
        video = out / f"channel{channel}.mp4"
        assert str(video) in result.stdout
        assert probe_frame_count(video) == FRAMES
        rate = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=codec_name,avg_frame_rate", "-of", "csv=p=0", str(video)],
                              check=True, capture_output=True, text=True).stdout.strip()
        assert rate == "h264,10/1"
    assert (out / "contact_sheet.png").stat().st_size > 0
    # The library's own info lines are turned down; the progress bar is on standard error. Nothing
    # in the default run is the user's mistake, so nothing is warned about either.
    assert "[info]" not in result.stdout + result.stderr
    assert "[warning]" not in result.stdout + result.stderr


# A channel whose decoder gives up before its input ends (a video unit that stays hung) is reported
# as such, also where the input's frame count is unknown beforehand (a raw H.264 stream).
def test_the_summary_flags_a_channel_that_ended_before_its_input(tmp_path, yolox_onnx, make_clip, run_python):
    clip = make_clip(container="h264", codec="h264", frames=8)
    result = run_python(f"""
        import sys
        sys.path.insert(0, {str(REPO / "examples")!r})
        import demo
        import emu
        from child_result import report
        emu.fail_next("tqcodec_decoder_receive_frame", 1000)
        report(demo.main([{str(clip)!r}, "--channels", "1", "--tpus", "1", "--output", {str(tmp_path / "out")!r}]))
        """, env={"KOVA_MODELS_DIR": str(yolox_onnx.parent)})
    assert result.report == 1
    assert "channel 0: 0 frames" in result.stdout
    assert "(ended before the end of its input)" in result.stdout
