#!/usr/bin/python3
"""A device on another WebRTC stack (aiortc): posts one offer to the host, receives video
for a while and prints one JSON line with the outcome.

usage: aiortc_device.py OFFER_URL DEVICE_ID SECONDS
"""
import asyncio
import json
import sys
import time
import urllib.error
import urllib.request

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription


def post(url, body):
    req = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


async def main(url, device, seconds):
    # No STUN server: host candidates only, nothing leaves the test's network.
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    pc.createDataChannel("control")
    pc.createDataChannel("input")
    frames = []

    @pc.on("track")
    def on_track(track):
        if track.kind != "video":
            return

        async def pull():
            while True:
                try:
                    f = await track.recv()
                except Exception:
                    return
                frames.append((time.monotonic(), f.width, f.height))

        asyncio.ensure_future(pull())

    await pc.setLocalDescription(await pc.createOffer())
    offer = pc.localDescription.sdp
    ufrags = {l.split(":", 1)[1] for l in offer.splitlines() if l.startswith("a=ice-ufrag:")}
    body = json.dumps({"sdp": offer, "client": "aiortc", "device": device, "name": "Py"}).encode()
    status, text = await asyncio.get_running_loop().run_in_executor(None, post, url, body)
    result = {"status": status, "offerUfrags": len(ufrags)}
    if status != 200:
        result["error"] = text
        print(json.dumps(result), flush=True)
        await pc.close()
        return
    await pc.setRemoteDescription(RTCSessionDescription(json.loads(text)["sdp"], "answer"))
    await asyncio.sleep(seconds)
    # The rate over the second half of the window, once the stream has settled.
    end = time.monotonic()
    half = [f for f in frames if f[0] >= end - seconds / 2]
    result.update(
        state=pc.connectionState,
        frames=len(frames),
        fps=round(len(half) / (seconds / 2), 1),
        width=frames[-1][1] if frames else 0,
    )
    print(json.dumps(result), flush=True)
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
