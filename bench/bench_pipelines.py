"""The video road (examples/demo.py) against the same road written in Python, at 1, 2 and 4 channels.

kova's side is the demo's road in one process, one emulated TPU per channel: MultiDecoder ->
EngineImagePreProcess (letterbox, batching, inference) -> algo_yolox_post -> ByteTrack -> Tqcv drawing
-> Encoder (h264_tq_enc). The reference runs one Python process per channel: PyAV decoding (threaded),
a cv2 letterbox (cv2.resize into a padded canvas, cv2.dnn.blobFromImages), the same graph on
onnxruntime (CPU, one thread, as one emulated TPU runs it), a numpy YOLOX decode with cv2.dnn.NMSBoxes,
supervision's ByteTrack, cv2 drawing and PyAV's libx264 encoder (preset veryfast, as the emulated
encoder). Both sides read the same H.264 clip per channel and write every frame.

Each figure runs twice: with YOLOX-nano, and with a near-free network of the detector's output shape (a
constant with a few boxes behind a zero-weighted 1x1 convolution of the input's maximum, built with the
onnx package) so that only the libraries' own work counts. The sides run alternately in their own processes on the same cores (KOVA_BENCH_CPUS, e.g.
"0-3", pins both); each prints total frames/s, the share of its CPU time spent in the kernel, and its page
faults and context switches per frame, where that kernel time mostly comes from. The demo's decoder queues
hold each whole file so that no frame is dropped: kova's decoders run ahead of the road into fresh device
memory, which is most of its page faults, while the Python road decodes one frame at a time. The emulated
device backs a new block when it is allocated, as a card does; the kernel still counts each page it backs
then as a fault, but without a trap per page.
"""
import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent
VTEST = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"
# The whole of vtest.avi by default: per-frame costs, with start-up (network compile, encoder threads,
# first pages of each pool) spread over enough frames not to dominate the 1-channel figure.
FRAMES = int(os.environ.get("KOVA_BENCH_ROAD_FRAMES", "795"))
SIZE = 416
CONF, NMS = 0.4, 0.45


COSTS = ("user", "system", "faults", "switches")


def own_costs():
    """CPU seconds in user and kernel mode, page faults and context switches of this process so far."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return {"user": usage.ru_utime, "system": usage.ru_stime, "faults": usage.ru_minflt + usage.ru_majflt,
            "switches": usage.ru_nvcsw + usage.ru_nivcsw}


def costs_since(start):
    now = own_costs()
    return {key: now[key] - start[key] for key in COSTS}


def encode_clip(directory):
    path = pathlib.Path(directory) / "vtest_h264.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", VTEST, "-frames:v", str(FRAMES), "-c:v", "libx264",
                    "-preset", "veryfast", "-pix_fmt", "yuv420p", str(path)], check=True)
    return path


def near_free_onnx(path):
    """[1, 3, 416, 416] -> [1, 3549, 85]: a constant with a few confident boxes that still reads its input."""
    import numpy as np
    import onnx
    from onnx import helper, numpy_helper

    constant = np.zeros((1, 3549, 85), np.float32)
    rng = np.random.default_rng(7)
    for row in rng.choice(3549, 12, replace=False):
        constant[0, row, 2:4] = 1.0
        constant[0, row, 4] = 0.9
        constant[0, row, 5 + row % 80] = 0.9
    # A 1x1 convolution of the input's maximum with zero weights and the constant as bias.
    nodes = [
        helper.make_node("MaxPool", ["images"], ["peak"], kernel_shape=[SIZE, SIZE], strides=[SIZE, SIZE]),
        helper.make_node("Conv", ["peak", "weights", "bias"], ["flat"], kernel_shape=[1, 1]),
        helper.make_node("Reshape", ["flat", "shape"], ["output"]),
    ]
    inits = [numpy_helper.from_array(np.zeros((constant.size, 3, 1, 1), np.float32), "weights"),
             numpy_helper.from_array(constant.reshape(-1), "bias"),
             numpy_helper.from_array(np.array([1, 3549, 85], np.int64), "shape")]
    graph = helper.make_graph(nodes, "near_free",
                              [helper.make_tensor_value_info("images", onnx.TensorProto.FLOAT, [1, 3, SIZE, SIZE])],
                              [helper.make_tensor_value_info("output", onnx.TensorProto.FLOAT, [1, 3549, 85])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return path


def load_demo():
    import importlib.util
    spec = importlib.util.spec_from_file_location("kova_demo", REPO / "examples" / "demo.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def kova_side(onnx_path, clip, channels, workdir):
    """The demo's road over `channels` channels on as many TPUs: (frames, seconds, costs)."""
    os.environ["TQEMU_DEVICES"] = str(channels)
    import threading
    import kova
    demo = load_demo()
    kova.set_loglevel(kova.WARN)
    demo.quiet_ffmpeg()
    packer = demo.load_packer()
    model = pathlib.Path(workdir) / "road.tqmodel"
    model.write_bytes(packer.pack([packer.network(
        "road", [packer.tensor("images")], [packer.tensor("output")],
        [packer.stage([[1, 3, SIZE, SIZE]], [[1, 3549, 85]])], packer.onnx_program(onnx_path))]))
    args = argparse.Namespace(output=str(pathlib.Path(workdir) / "kova_out"), conf=CONF, nms=NMS)
    pathlib.Path(args.output).mkdir(exist_ok=True)
    road = [demo.Channel(i, str(clip), i) for i in range(channels)]
    devices = [demo.Device(kova, tpu, [road[tpu]], model, args, demo.Stats(), threading.Event())
               for tpu in range(channels)]
    before = own_costs()
    start = time.perf_counter()
    for device in devices:
        device.start()
    for device in devices:
        device.join()
    for channel in road:
        channel.encoder.release()
    seconds = time.perf_counter() - start
    costs = costs_since(before)
    errors = [d.error for d in devices if d.error is not None]
    if errors:
        raise errors[0]
    return sum(c.written for c in road), seconds, costs


def python_channel(onnx_path, clip, output, ready, go, results):
    """One channel of the Python road, in its own process."""
    import warnings

    import av
    import cv2
    import numpy as np
    import onnxruntime
    import supervision as sv

    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    session = onnxruntime.InferenceSession(str(onnx_path), options, providers=["CPUExecutionProvider"])
    grid, strides = [], []
    for stride in (8, 16, 32):
        n = SIZE // stride
        ys, xs = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
        grid.append(np.stack([xs, ys], -1).reshape(-1, 2))
        strides.append(np.full((n * n, 1), stride))
    grid = np.concatenate(grid).astype(np.float32)
    strides = np.concatenate(strides).astype(np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the tracker's announced rename
        tracker = sv.ByteTrack(frame_rate=10)
    source = av.open(str(clip))
    stream = source.streams.video[0]
    stream.thread_type = "AUTO"
    sink = av.open(str(output), "w")
    encoded = sink.add_stream("libx264", rate=10, options={"preset": "veryfast"})
    encoded.width, encoded.height, encoded.pix_fmt = stream.width, stream.height, "yuv420p"
    ready.set()
    go.wait()
    before = own_costs()
    frames = 0
    for frame in source.decode(stream):
        image = frame.to_ndarray(format="bgr24")
        ratio = min(SIZE / image.shape[0], SIZE / image.shape[1])
        w, h = int(image.shape[1] * ratio), int(image.shape[0] * ratio)
        canvas = np.full((SIZE, SIZE, 3), 114, np.uint8)
        canvas[:h, :w] = cv2.resize(image, (w, h), interpolation=cv2.INTER_LINEAR)
        output = session.run(None, {"images": cv2.dnn.blobFromImages([canvas], 1.0, swapRB=False)})[0][0]
        xy = (output[:, :2] + grid) * strides
        wh = np.exp(output[:, 2:4]) * strides
        classes = output[:, 5:].argmax(1)
        scores = output[:, 4] * output[np.arange(len(output)), 5 + classes]
        keep = scores > CONF
        boxes = np.concatenate([xy[keep] - wh[keep] / 2, wh[keep]], 1) / ratio
        picked = np.array(cv2.dnn.NMSBoxes(boxes.tolist(), scores[keep].tolist(), CONF, NMS), int).reshape(-1)
        xyxy = np.concatenate([boxes[:, :2], boxes[:, :2] + boxes[:, 2:]], 1)[picked]
        tracks = tracker.update_with_detections(
            sv.Detections(xyxy=xyxy.reshape(-1, 4), confidence=scores[keep][picked], class_id=classes[keep][picked]))
        for (x1, y1, x2, y2), class_id, track_id in zip(tracks.xyxy.astype(int), tracks.class_id, tracks.tracker_id):
            cv2.rectangle(image, (x1, y1), (x2, y2), (0, 255, 0), 2)
            cv2.putText(image, f"{class_id} #{track_id}", (x1, max(12, y1 - 4)), cv2.FONT_HERSHEY_SIMPLEX, 0.5,
                        (0, 255, 0), 1)
        for packet in encoded.encode(av.VideoFrame.from_ndarray(image, format="bgr24")):
            sink.mux(packet)
        frames += 1
    for packet in encoded.encode():
        sink.mux(packet)
    sink.close()
    source.close()
    results.put((frames, costs_since(before)))


def python_side(onnx_path, clip, channels, workdir):
    """One process per channel, started together once all are ready: (frames, seconds, summed costs)."""
    import multiprocessing
    context = multiprocessing.get_context("spawn")
    go = context.Event()
    results = context.Queue()
    readies, workers = [], []
    for i in range(channels):
        ready = context.Event()
        output = pathlib.Path(workdir) / f"python_{i}.mp4"
        workers.append(context.Process(target=python_channel, args=(onnx_path, clip, output, ready, go, results)))
        readies.append(ready)
    for worker in workers:
        worker.start()
    for ready in readies:
        ready.wait()
    start = time.perf_counter()
    go.set()
    totals = [results.get() for _ in workers]
    seconds = time.perf_counter() - start
    for worker in workers:
        worker.join()
    return sum(t[0] for t in totals), seconds, {key: sum(t[1][key] for t in totals) for key in COSTS}


def run_side(side, onnx_path, clip, channels):
    """Runs one side in a fresh process and returns its figures."""
    with tempfile.TemporaryDirectory() as workdir:
        out = subprocess.run([sys.executable, __file__, "--side", side, "--onnx", str(onnx_path), "--clip", str(clip),
                              "--channels", str(channels), "--workdir", workdir], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"the {side} side failed at {channels} channel(s):\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", choices=("kova", "python"))
    parser.add_argument("--onnx")
    parser.add_argument("--clip")
    parser.add_argument("--channels", type=int)
    parser.add_argument("--workdir")
    args = parser.parse_args()
    if args.side:
        sys.path.insert(0, str(HERE))
        body = kova_side if args.side == "kova" else python_side
        frames, seconds, costs = body(args.onnx, args.clip, args.channels, args.workdir)
        print(json.dumps({"frames": frames, "seconds": seconds, **costs}))
        return

    from runner import MODELS_DIR, report
    yolox = MODELS_DIR / "yolox_nano.onnx"
    if not yolox.exists() or not os.path.exists(VTEST):
        print(f"skipped: {yolox} or {VTEST} not found (set KOVA_MODELS_DIR, run scripts/setup.sh)")
        return
    if "KOVA_BENCH_CPUS" in os.environ:
        first, _, last = os.environ["KOVA_BENCH_CPUS"].partition("-")
        os.sched_setaffinity(0, range(int(first), int(last or first) + 1))
    print(f"road over {FRAMES} frames of vtest.avi per channel on cores {sorted(os.sched_getaffinity(0))}; "
          "reference: the Python road, one process per channel (PyAV, cv2, onnxruntime 1 thread, supervision "
          "ByteTrack, PyAV libx264 veryfast)", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        clip = encode_clip(tmp)
        networks = {"near-free network": near_free_onnx(pathlib.Path(tmp) / "near_free.onnx"), "YOLOX-nano": yolox}
        for name, onnx_path in networks.items():
            single = None
            for channels in (1, 2, 4):
                mine = run_side("kova", onnx_path, clip, channels)
                theirs = run_side("python", onnx_path, clip, channels)
                assert mine["frames"] == theirs["frames"] == FRAMES * channels, (mine, theirs)
                rate = mine["frames"] / mine["seconds"]
                near_free = name == "near-free network"
                report(f"road, {name}, {channels} channel(s)", rate, "frames/s",
                       reference=theirs["frames"] / theirs["seconds"], target=">= 1.0" if near_free else None)
                shares = [side["system"] / max(side["user"] + side["system"], 1e-9) for side in (mine, theirs)]
                print(f"  system-time share: kova {100 * shares[0]:.1f}% (target <= 10%), "
                      f"Python road {100 * shares[1]:.1f}%; per frame, page faults: kova "
                      f"{mine['faults'] / mine['frames']:.0f}, Python road {theirs['faults'] / theirs['frames']:.0f}; "
                      f"context switches: kova {mine['switches'] / mine['frames']:.0f}, "
                      f"Python road {theirs['switches'] / theirs['frames']:.0f}", flush=True)
                single = single or rate
            if name == "near-free network":
                report(f"road, {name}, 4 channels against 1", rate / single, "x", target=">= 2.0")


if __name__ == "__main__":
    main()
