"""A GStreamer RTSP server on 127.0.0.1 serving one H.264 or H.265 file (MP4 or MKV).

Run with Debian's /usr/bin/python3 (it has the GStreamer bindings):
    rtsp_server.py FILE [--codec h264|h265] [--user USER --password PASSWORD]
Prints "PORT <n>" once it listens, then serves until terminated. Every client gets the file from
its start; the stream ends with the file.
"""
import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--codec", default="h264", choices=["h264", "h265"])
    parser.add_argument("--user")
    parser.add_argument("--password")
    args = parser.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    demux = "matroskademux" if args.file.endswith(".mkv") else "qtdemux"
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(f"( filesrc location={args.file} ! {demux} ! {args.codec}parse ! "
                       f"rtp{args.codec}pay name=pay0 pt=96 config-interval=1 )")
    factory.set_shared(False)
    if args.user:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        server.set_auth(auth)
        factory.add_role_from_structure(Gst.Structure.new_from_string(
            "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))
    server.get_mount_points().add_factory("/stream", factory)
    server.attach(None)
    print(f"PORT {server.get_bound_port()}", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
