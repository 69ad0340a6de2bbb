#include "convert_libyuv.h"

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace norvale::capture {

namespace {

// One contiguous I420 buffer with its plane pointers.
struct I420Buffer {
    std::vector<std::uint8_t> storage;
    Picture picture;

    void allocate(int width, int height) {
        int cw = (width + 1) / 2, ch = (height + 1) / 2;
        storage.assign(static_cast<std::size_t>(width) * height + 2 * static_cast<std::size_t>(cw) * ch, 0);
        picture.width = width;
        picture.height = height;
        picture.strideY = width;
        picture.strideUV = cw;
        picture.y = storage.data();
        picture.u = picture.y + static_cast<std::size_t>(width) * height;
        picture.v = picture.u + static_cast<std::size_t>(cw) * ch;
    }
};

class LibyuvConverter final : public FrameConverter {
public:
    LibyuvConverter(Size source, Size output) : source_(source), scale_(!(source == output)) {
        if (output.width == 0 || output.height == 0) throw std::runtime_error("empty output size");
        for (auto& b : ring_) b.allocate(static_cast<int>(output.width), static_cast<int>(output.height));
        if (scale_) full_.allocate(static_cast<int>(source.width), static_cast<int>(source.height));
    }

    const Picture& convert(const BgraFrame& f, unsigned slot) override {
        const Picture& out = ring_[slot % ring_.size()].picture;
        if (f.width != static_cast<int>(source_.width) || f.height != static_cast<int>(source_.height))
            throw std::runtime_error("captured picture does not have the source size");
        const Picture& target = scale_ ? full_.picture : out;
        // libyuv's "ARGB" is B, G, R, A in memory, the X11 layout.
        if (libyuv::ARGBToI420(f.data, f.stride, target.y, target.strideY, target.u, target.strideUV, target.v,
                               target.strideUV, f.width, f.height) != 0)
            throw std::runtime_error("ARGBToI420 failed");
        if (scale_ && libyuv::I420Scale(target.y, target.strideY, target.u, target.strideUV, target.v,
                                        target.strideUV, target.width, target.height, out.y, out.strideY, out.u,
                                        out.strideUV, out.v, out.strideUV, out.width, out.height,
                                        libyuv::kFilterBox) != 0)
            throw std::runtime_error("I420Scale failed");
        return out;
    }

private:
    Size source_;
    bool scale_;
    std::array<I420Buffer, 8> ring_;
    I420Buffer full_;
};

}  // namespace

std::unique_ptr<FrameConverter> makeLibyuvConverter(Size source, Size output) {
    return std::make_unique<LibyuvConverter>(source, output);
}

}  // namespace norvale::capture
