// How long a connection keeps the video packets it sent, for retransmission.
#pragma once
#include <chrono>

namespace norvale {

// A device asks again for a packet it lacks about once a round trip; a request can only be
// answered while the packet is still kept. The history covers the packet's way out and the
// request's way back, two more requests after the first, and the device's own delay in
// noticing the gap and sending the request: four round trips plus 150 ms, from 200 ms (a
// LAN) to 1.5 s. Until the device's first report gives a round trip, 500 ms.
inline constexpr std::chrono::milliseconds rtxHistoryFloor{200}, rtxHistoryCeiling{1500}, rtxHistoryUnknown{500};
// The most packets kept, whatever the round trip (it bounds the memory at high rates).
inline constexpr unsigned rtxHistoryMaxPackets = 2000;

// The history for a round trip in seconds (<= 0: not known yet).
std::chrono::milliseconds rtxHistoryFor(double rttSeconds);
// Whether the history in use should change to next: only for a change of a quarter or more,
// so that a round trip that wavers does not reconfigure the sender every second.
bool rtxHistoryChanged(std::chrono::milliseconds current, std::chrono::milliseconds next);

}  // namespace norvale
