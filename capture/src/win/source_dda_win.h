// The Direct3D 11 device of a capture run, and the desktop duplication source (DXGI): it
// follows the input desktop across desktop switches by attaching to it and rebuilding the
// duplication when access is lost, and reports "blind" while no duplication can be made.
#pragma once
#include <d3d11.h>
#include <dxgi1_2.h>

#include <memory>
#include <optional>
#include <string>

#include "options.h"
#include "win/codec_control_win.h"
#include "win/com_ptr_win.h"
#include "win/pipeline_win.h"

namespace norvale::capture {

// A texture of one picture that the GPU draws into: one mip level, one sample, default usage.
D3D11_TEXTURE2D_DESC renderTargetDesc(unsigned width, unsigned height, DXGI_FORMAT format);

struct CaptureDevice {
  comPtr<ID3D11Device> device;
  comPtr<ID3D11DeviceContext> context;
};

// The default adapter's hardware device with BGRA and video support, multithread protected
// (the encoder works on it through its device manager). Throws when it cannot be made.
CaptureDevice createCaptureDevice();

// Moves the calling thread to the input desktop; failures are logged only.
void attachInputDesktop(const LogFn& log);

// How long one poll waits for a new picture: the frame period, at most 15 ms.
unsigned acquireTimeoutMs(unsigned fps);

class DdaSource final : public TextureSource {
 public:
  // Attaches to the input desktop, logs the adapters and outputs, and duplicates the output of
  // the display (up to 40 attempts 250 ms apart, "blind" after the fifth failure). Throws with
  // the last error when no attempt succeeds.
  static std::unique_ptr<DdaSource> open(const CaptureDevice& device, const CaptureOptions& options, LogFn log);

  bool poll() override;
  std::optional<std::string> sizeChange() const override { return sizeChange_; }
  ID3D11Texture2D* texture() override { return copy_.get(); }
  void close() override { dup_.reset(); }

  unsigned width() const { return width_; }
  unsigned height() const { return height_; }

 private:
  struct Duplication {
    comPtr<IDXGIOutputDuplication> dup;
    unsigned width = 0, height = 0;
  };
  DdaSource(const CaptureDevice& device, unsigned display, unsigned timeoutMs, LogFn log);
  // One attempt to duplicate the display's output; nothing with *error set on failure.
  std::optional<Duplication> duplicateOutput(std::string* error);
  bool rebuild();
  void setBlind(bool blind);

  CaptureDevice device_;
  unsigned display_;
  unsigned timeoutMs_;
  LogFn log_;
  comPtr<IDXGIOutputDuplication> dup_;
  comPtr<ID3D11Texture2D> copy_;
  unsigned width_ = 0, height_ = 0;
  bool blind_ = false;
  std::optional<std::string> sizeChange_;
};

}  // namespace norvale::capture
