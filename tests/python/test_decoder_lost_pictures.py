"""Pictures lost to a failure that passes (no device memory for one picture, a picture that cannot be
handed out, a codec reporting a hang once), in Decoder and in MultiDecoder file channels played once:
every other picture arrives whole, and reading goes on to the real end of the clip."""
import numpy as np
import pytest

import kova
from decoder_helpers import EOF_STATUS, read_all, read_channel, reference_pictures

FRAMES = 8
KEY_EVERY = 4
POOL = "tq_malloc_device_byte"  # the codec's picture pool takes its device memory with it
# (codec threads, n-th allocation of the picture pool). More frame threads than the clip has pictures
# hold every picture back until the end of input is sent, so the n-th allocation is picture n - 1 (5:
# the second group's key picture) and the failure meets the codec while it drains. One thread reuses
# a buffer as soon as the host is done with it: only its first two allocations (a key picture and the
# picture that refers to it) are sure to be pictures 0 and 1.
POOL_FAILURES = [(1, 1), (1, 2), (2 * FRAMES, 1), (2 * FRAMES, 2), (2 * FRAMES, 3), (2 * FRAMES, 5)]


@pytest.fixture
def clip(make_clip):
    """8 pictures of 64x48, a key picture every 4, half a second apart so that no two are alike."""
    return make_clip(codec="h264", size=(64, 48), frames=FRAMES, rate=2, gop=KEY_EVERY)


def lost_pictures(pictures, reference):
    """The clip's pictures not delivered, after checking that each delivered one equals the clean
    decode of its picture byte for byte and that they came in clip order."""
    indices = []
    for n, picture in enumerate(pictures):
        differences = [np.abs(picture.astype(int) - r).mean() for r in reference]
        nearest = int(np.argmin(differences))
        assert differences[nearest] == 0, \
            f"delivered picture {n} is damaged: mean difference {differences[nearest]:.2f} to clip picture {nearest}"
        indices.append(nearest)
    assert indices == sorted(set(indices)), f"clip pictures delivered out of order or twice: {indices}"
    return sorted(set(range(FRAMES)) - set(indices))


def assert_key_group_lost(lost):
    """A picture the codec lost costs the pictures that may refer to it, up to the next key picture
    (or the clip's end), and nothing else."""
    assert lost, "the failure cost no picture"
    first = lost[0]
    next_key = min((first // KEY_EVERY + 1) * KEY_EVERY, FRAMES)
    assert lost == list(range(first, next_key))


# The decoder's picture pool fails once: a key picture, a picture after it, the next group's key picture.
@pytest.mark.parametrize("threads, n", POOL_FAILURES)
def test_decoder_delivers_only_whole_pictures_to_the_end(clip, handle, emu, monkeypatch, threads, n):
    reference = reference_pictures(clip)
    monkeypatch.setenv("TQEMU_CODEC_THREADS", str(threads))  # read when a decoder opens
    decoder = kova.Decoder(str(clip))
    emu.fail_at(POOL, n)
    pictures, status = read_all(decoder, handle, limit=2 * FRAMES)
    assert status == EOF_STATUS and decoder.is_eof()
    assert_key_group_lost(lost_pictures(pictures, reference))
    assert decoder.read(handle, kova.TQImage()) == EOF_STATUS


def none_lost(lost):
    assert lost == []


def one_lost(lost):
    assert len(lost) == 1


# (codec threads, failing function, n-th call, what it costs): a picture the pool has no memory for
# costs its key picture's group; one that cannot be handed out (its image descriptor) costs itself;
# a hang the codec reports once costs nothing. None of them ends the channel.
CHANNEL_FAILURES = [(threads, POOL, n, assert_key_group_lost) for threads, n in POOL_FAILURES] + \
                   [(threads, "tq_image_create", n, one_lost) for threads in (1, 2 * FRAMES) for n in (1, 4, 9)] + \
                   [(threads, "tqcodec_decoder_receive_frame", n, none_lost) for threads in (1, 2 * FRAMES) for n in (1, 6)]


@pytest.mark.parametrize("threads, function, n, costs", CHANNEL_FAILURES,
                         ids=[f"{threads}-{function}-{n}" for threads, function, n, _ in CHANNEL_FAILURES])
def test_a_file_channel_played_once_goes_on_to_its_end(clip, emu, monkeypatch, threads, function, n, costs):
    reference = reference_pictures(clip)
    monkeypatch.setenv("TQEMU_CODEC_THREADS", str(threads))
    decoder = kova.MultiDecoder(2 * FRAMES, 0, 0)  # room for the whole clip: no frame dropped for space
    emu.fail_at(function, n)
    channel = decoder.add_channel(str(clip), 0, 0)
    lost = lost_pictures(read_channel(decoder, channel, limit=2 * FRAMES), reference)
    costs(lost)
    assert decoder.get_channel_status(channel) == kova.CLOSED
    assert decoder.is_channel_eof(channel)
    assert decoder.get_drop_num(channel) == len(lost)


# A codec that keeps failing is taken as broken: the channel reopens its input, which uses up its
# one play, so it closes before the clip's end, and is_channel_eof tells so.
def test_a_codec_that_keeps_failing_ends_a_channel_before_its_input(clip, emu):
    decoder = kova.MultiDecoder(2 * FRAMES, 0, 0)
    decoder.set_read_timeout(1)
    emu.fail_next("tqcodec_decoder_receive_frame", 1000)
    channel = decoder.add_channel(str(clip), 0, 0)
    assert read_channel(decoder, channel, limit=2 * FRAMES) == []
    assert decoder.get_channel_status(channel) == kova.CLOSED
    assert not decoder.is_channel_eof(channel)
