// How long a connection keeps the video packets it sent, for retransmission.
#pragma once
#include <chrono>

namespace norvale {

// A device asks again for a packet it lacks once per round trip, and no sooner than every
// 100 ms (a browser that only receives has no round trip of its own and waits 100 ms); a
// request can only be answered while the packet is still kept. The history covers the
// device's delay in noticing the gap and four requests: four such intervals plus 150 ms,
// from 550 ms (a LAN) to 1.5 s. A shorter history on a LAN left a lost request or a lost
// retransmission unrepairable, and the device then asked for a whole new picture.
inline constexpr std::chrono::milliseconds rtxHistoryFloor{550}, rtxHistoryCeiling{1500},
    rtxHistoryUnknown = rtxHistoryFloor;
// The most packets kept, whatever the round trip (it bounds the memory at high rates).
inline constexpr unsigned rtxHistoryMaxPackets = 2000;

// The history for a round trip in seconds (<= 0: not known yet).
std::chrono::milliseconds rtxHistoryFor(double rttSeconds);
// Whether the history in use should change to next: only for a change of a quarter or more,
// so that a round trip that wavers does not reconfigure the sender every second.
bool rtxHistoryChanged(std::chrono::milliseconds current, std::chrono::milliseconds next);

}  // namespace norvale
