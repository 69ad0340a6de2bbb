#pragma once

#include <chrono>
#include <cstddef>

namespace norvale::audio {

// Opus works at 48 kHz stereo; one packet carries 20 ms.
inline constexpr unsigned sampleRate = 48000;
inline constexpr unsigned channels = 2;
inline constexpr std::size_t frameSamples = 960;                     // per channel
inline constexpr std::size_t frameValues = frameSamples * channels;  // interleaved
inline constexpr int bitrate = 96000;
inline constexpr std::size_t packetBufferBytes = 1500;
inline constexpr std::size_t queueCapValues = 19200;  // 200 ms of stereo
inline constexpr std::chrono::milliseconds packetInterval{20};
inline constexpr std::chrono::milliseconds pollInterval{2};
inline constexpr std::chrono::milliseconds deviceBufferDuration{100};
inline constexpr std::chrono::milliseconds backoffStep{300};
inline constexpr std::chrono::milliseconds backoffCap{3000};
inline constexpr std::chrono::seconds stableRun{5};

}  // namespace norvale::audio
