/*
 * Turns decoded frames into interleaved floats and queues them until they are read. Convert has
 * the resampler set up when a frame's input differs from the last, then Emit appends the output to
 * pending_, which Take hands out. The resampler holds samples back between calls, so Flush must
 * follow the last Convert.
 */
#include "media/decoder/Converter.h"

#include <algorithm>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

void Converter::SwrFreer::operator()(SwrContext *s) const {
  swr_free(&s);
}

void Converter::SetOutput(AudioFormat format) {
  output_ = format;
  swr_.reset();
}

void Converter::Restart() {
  // Matches no real frame, so ConfigureSwr builds a new context and nothing held from before a
  // seek sounds after it.
  swr_in_ = {};
  Drop();
}

void Converter::Drop() {
  pending_.clear();
  pending_at_ = 0;
}

void Converter::Convert(const AVFrame *frame, int64_t from, int64_t to) {
  if (!ConfigureSwr(frame)) return;
  const auto fmt = static_cast<AVSampleFormat>(frame->format);
  const int bytes = av_get_bytes_per_sample(fmt);
  const int ch = frame->ch_layout.nb_channels;
  std::vector<const uint8_t *> in;
  // For stereo 16-bit from sample 100, that is 200 bytes into each plane, or 400 into the one
  // interleaved buffer.
  if (av_sample_fmt_is_planar(fmt))
    for (int c = 0; c < ch; ++c) in.push_back(frame->extended_data[c] + from * bytes);
  else
    in.push_back(frame->extended_data[0] + from * bytes * ch);
  Emit(in.data(), static_cast<int>(to - from));
}

void Converter::Flush() {
  if (swr_) Emit(nullptr, 0);
}

size_t Converter::Take(float *dst, size_t frames) {
  const size_t ch = static_cast<size_t>(output_.channels);
  if (pending_at_ < pending_.size()) {
    const size_t n = std::min(frames, (pending_.size() - pending_at_) / ch);
    std::copy_n(pending_.data() + pending_at_, n * ch, dst);
    pending_at_ += n * ch;
    return n;
  }
  // Empty() ignores pending_at_, so a store read to its end must be cleared before DecodeMore
  // decodes on.
  Drop();
  return 0;
}

void Converter::Emit(const uint8_t **in, int count) {
  const int room = swr_get_out_samples(swr_.get(), count);
  if (room <= 0) return;
  const size_t old = pending_.size();
  // An upper bound, cut back below to what came out, or to the old size on an error.
  pending_.resize(old + size_t(room) * size_t(output_.channels));
  auto *out = reinterpret_cast<uint8_t *>(pending_.data() + old);
  const int got = swr_convert(swr_.get(), &out, room, in, count);
  pending_.resize(old + size_t(std::max(got, 0)) * size_t(output_.channels));
}

bool Converter::ConfigureSwr(const AVFrame *frame) {
  const SwrInput in{frame->format, frame->sample_rate, frame->ch_layout.nb_channels};
  if (swr_ && in == swr_in_) return true;
  if (!PlayableRate(in.rate)) return false;  // a frame's own rate, past the header
  AVChannelLayout in_layout{}, out_layout{};
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&in_layout, in.channels);
  else
    av_channel_layout_copy(&in_layout, &frame->ch_layout);
  av_channel_layout_default(&out_layout, output_.channels);
  SwrContext *swr = nullptr;
  int err = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_FLT, output_.rate, &in_layout,
                                static_cast<AVSampleFormat>(in.format), in.rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  // Owned before the check, so a context that fails swr_init is freed too.
  swr_.reset(swr);
  if (err < 0 || swr_init(swr) < 0) {
    swr_.reset();
    return false;
  }
  swr_in_ = in;
  return true;
}
