// Scaling and colour conversion on the GPU: the Direct3D 11 video processor turns the
// captured B8G8R8A8 picture into an NV12 picture of the output size, into a ring of eight
// textures used in turn.
#pragma once
#include <d3d11.h>

#include <array>
#include <memory>

#include "rate.h"
#include "win/com_ptr_win.h"
#include "win/pipeline_win.h"
#include "win/source_dda_win.h"

namespace norvale::capture {

// The description of the video processor's content: progressive frames at the constant rate
// 60/1 both ways (whatever the capture's frame rate), source size in, output size out.
D3D11_VIDEO_PROCESSOR_CONTENT_DESC processorContent(Size source, Size output);
// One NV12 ring texture: output size, one mip level, one sample, default usage, render target.
D3D11_TEXTURE2D_DESC ringTextureDesc(Size output);

class VideoProcessorConverter final : public TextureConverter {
 public:
  // Throws when the device has no video processor for these sizes.
  static std::unique_ptr<VideoProcessorConverter> create(const CaptureDevice& device, Size source, Size output);
  ID3D11Texture2D* convert(ID3D11Texture2D* picture, unsigned slot) override;

 private:
  CaptureDevice device_;
  comPtr<ID3D11VideoDevice> videoDevice_;
  comPtr<ID3D11VideoContext> videoContext_;
  comPtr<ID3D11VideoProcessorEnumerator> enumerator_;
  comPtr<ID3D11VideoProcessor> processor_;
  std::array<comPtr<ID3D11Texture2D>, 8> ring_;
};

}  // namespace norvale::capture
