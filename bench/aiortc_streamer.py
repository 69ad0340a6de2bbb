#!/usr/bin/python3
"""The glass-to-glass anchor: a plain aiortc streamer (x11grab through PyAV, libx264 in
aiortc's H.264 encoder) answering the host's offer endpoint, so that the benchmark's page
connects to it exactly as to deskhost. Two changes from aiortc's defaults keep it from
building a backlog on a 2-core machine at 1080p: x264's "ultrafast" preset (aiortc leaves
the preset at "medium"), and the encoder always takes the newest grabbed frame.

usage: aiortc_streamer.py LISTEN_ADDR PORT DISPLAY WxH FPS
"""
import asyncio
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import aiortc.codecs.h264 as h264
from aiortc import MediaStreamTrack, RTCConfiguration, RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from aiortc.contrib.media import MediaPlayer

_create = h264.create_encoder_context


def create_ultrafast(codec_name, width, height, bitrate):
    if codec_name != "libx264":
        return _create(codec_name, width, height, bitrate)
    import av
    import fractions
    codec = av.CodecContext.create(codec_name, "w")
    codec.width, codec.height, codec.bit_rate, codec.pix_fmt = width, height, bitrate, "yuv420p"
    codec.framerate = fractions.Fraction(h264.MAX_FRAME_RATE, 1)
    codec.time_base = fractions.Fraction(1, h264.MAX_FRAME_RATE)
    codec.options = {"profile": "baseline", "preset": "ultrafast", "tune": "zerolatency"}
    codec.open()
    return codec, False


h264.create_encoder_context = create_ultrafast


class Newest(MediaStreamTrack):
    """The player's video, skipping frames the encoder was too slow to take."""
    kind = "video"

    def __init__(self, source):
        super().__init__()
        self.source = source

    async def recv(self):
        frame = await self.source.recv()
        q = self.source._queue
        while not q.empty():
            nxt = q.get_nowait()
            if nxt is None:
                break
            frame = nxt
        return frame


async def answer(offer_sdp, player, pcs):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pcs.append(pc)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer_sdp, type="offer"))
    h264 = [c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType in ("video/H264", "video/rtx")]
    for t in pc.getTransceivers():
        if t.kind == "video":
            t.direction = "sendonly"
            pc.addTrack(Newest(player.video))
            t.setCodecPreferences(h264)
    await pc.setLocalDescription(await pc.createAnswer())
    return pc.localDescription.sdp


def main(addr, port, display, size, fps):
    loop = asyncio.new_event_loop()
    player = MediaPlayer(display, format="x11grab",
                         options={"video_size": size, "framerate": fps, "draw_mouse": "0"})
    pcs = []

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(405)
            self.end_headers()

        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
            sdp = asyncio.run_coroutine_threadsafe(answer(body["sdp"], player, pcs), loop).result(15)
            out = json.dumps({"sdp": sdp, "type": "answer"}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

    server = ThreadingHTTPServer((addr, int(port)), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("signaling on http://%s:%s" % (addr, port), file=sys.stderr, flush=True)
    loop.run_forever()


if __name__ == "__main__":
    main(*sys.argv[1:6])
