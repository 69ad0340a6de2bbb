#include "opus_encoder.h"

#include <opus/opus.h>

#include <cstring>

#include "constants.h"

namespace norvale::audio {

namespace {

class opusFrameEncoder final : public frameEncoder {
 public:
  explicit opusFrameEncoder(OpusEncoder* enc) : enc_(enc) {}
  ~opusFrameEncoder() override { opus_encoder_destroy(enc_); }
  opusFrameEncoder(const opusFrameEncoder&) = delete;
  opusFrameEncoder& operator=(const opusFrameEncoder&) = delete;

  int encode(std::span<const float> frame, std::span<std::uint8_t> packet) override {
    if (frame.size() != frameValues) return OPUS_BAD_ARG;
    return opus_encode_float(enc_, frame.data(), int(frameSamples), packet.data(), opus_int32(packet.size()));
  }

 private:
  OpusEncoder* enc_;
};

}  // namespace

std::string opusErrorText(int code) {
  const char* text = opus_strerror(code);
  // libopus answers codes it does not know with a generic text.
  if (text == nullptr || *text == '\0' || std::strcmp(text, "unknown error") == 0)
    return "error code " + std::to_string(code);
  return text;
}

std::unique_ptr<frameEncoder> makeOpusEncoder(std::string& error) {
  int err = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(int(sampleRate), int(channels), OPUS_APPLICATION_AUDIO, &err);
  if (enc == nullptr || err != OPUS_OK) {
    if (enc != nullptr) opus_encoder_destroy(enc);
    error = "opus encoder create: " + opusErrorText(err);
    return nullptr;
  }
  auto owner = std::make_unique<opusFrameEncoder>(enc);
  err = opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
  if (err != OPUS_OK) {
    error = "opus set bitrate: " + opusErrorText(err);
    return nullptr;
  }
  return owner;
}

}  // namespace norvale::audio
