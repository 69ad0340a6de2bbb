#include "win/convert_d3d11_win.h"

#include <stdexcept>

#include "win/startup_win.h"

namespace norvale::capture {

D3D11_VIDEO_PROCESSOR_CONTENT_DESC processorContent(Size source, Size output) {
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC c = {};
  c.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  c.InputFrameRate = {60, 1};
  c.InputWidth = source.width;
  c.InputHeight = source.height;
  c.OutputFrameRate = {60, 1};
  c.OutputWidth = output.width;
  c.OutputHeight = output.height;
  c.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
  return c;
}

D3D11_TEXTURE2D_DESC ringTextureDesc(Size output) {
  return renderTargetDesc(output.width, output.height, DXGI_FORMAT_NV12);
}

std::unique_ptr<VideoProcessorConverter> VideoProcessorConverter::create(const CaptureDevice& device, Size source,
                                                                         Size output) {
  std::unique_ptr<VideoProcessorConverter> c(new VideoProcessorConverter);
  c->device_ = device;
  HRESULT hr;
  c->videoDevice_ = device.device.as<ID3D11VideoDevice>(&hr);
  if (!c->videoDevice_) throw std::runtime_error(hresultText("ID3D11VideoDevice", hr));
  c->videoContext_ = device.context.as<ID3D11VideoContext>(&hr);
  if (!c->videoContext_) throw std::runtime_error(hresultText("ID3D11VideoContext", hr));
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content = processorContent(source, output);
  hr = c->videoDevice_->CreateVideoProcessorEnumerator(&content, c->enumerator_.put());
  if (FAILED(hr)) throw std::runtime_error(hresultText("CreateVideoProcessorEnumerator", hr));
  hr = c->videoDevice_->CreateVideoProcessor(c->enumerator_.get(), 0, c->processor_.put());
  if (FAILED(hr)) throw std::runtime_error(hresultText("CreateVideoProcessor", hr));
  D3D11_TEXTURE2D_DESC desc = ringTextureDesc(output);
  for (auto& t : c->ring_) {
    hr = device.device->CreateTexture2D(&desc, nullptr, t.put());
    if (FAILED(hr)) throw std::runtime_error(hresultText("CreateTexture2D (NV12)", hr));
  }
  return c;
}

ID3D11Texture2D* VideoProcessorConverter::convert(ID3D11Texture2D* picture, unsigned slot) {
  ID3D11Texture2D* target = ring_[slot % ring_.size()].get();
  D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC in = {};
  in.FourCC = 0;
  in.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  in.Texture2D.MipSlice = 0;
  in.Texture2D.ArraySlice = 0;
  comPtr<ID3D11VideoProcessorInputView> inView;
  HRESULT hr = videoDevice_->CreateVideoProcessorInputView(picture, enumerator_.get(), &in, inView.put());
  if (FAILED(hr)) throw std::runtime_error(hresultText("CreateVideoProcessorInputView", hr));
  D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC out = {};
  out.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  out.Texture2D.MipSlice = 0;
  comPtr<ID3D11VideoProcessorOutputView> outView;
  hr = videoDevice_->CreateVideoProcessorOutputView(target, enumerator_.get(), &out, outView.put());
  if (FAILED(hr)) throw std::runtime_error(hresultText("CreateVideoProcessorOutputView", hr));
  D3D11_VIDEO_PROCESSOR_STREAM stream = {};
  stream.Enable = TRUE;
  stream.OutputIndex = 0;
  stream.InputFrameOrField = 0;
  stream.pInputSurface = inView.get();
  hr = videoContext_->VideoProcessorBlt(processor_.get(), outView.get(), 0, 1, &stream);
  if (FAILED(hr)) throw std::runtime_error(hresultText("VideoProcessorBlt", hr));
  return target;
}

}  // namespace norvale::capture
