// A device layer for tests: virtual devices with chosen names, rates and formats, driven by the
// test (each capture() or render() call is one device period), with unplugging, stream errors
// and a missing default device.
#pragma once

#include <mutex>
#include <optional>
#include <set>

#include "voice/audio/device.hpp"

namespace krvn::voice::audio::test {

// Both directions read the same config and config_error, so a device that can capture and render
// reports one format for both and fails for both. The fields are public, and a test can change
// them after add().
struct FakeDevice final : Device {
  FakeDevice(std::string n, bool in, bool out, StreamConfig c)
      : label(std::move(n)), capture(in), render(out), config(std::move(c)) {}
  std::expected<std::string, std::string> name() const override { return label; }
  bool can_capture() const override { return capture; }
  bool can_render() const override { return render; }
  std::expected<StreamConfig, std::string> default_input_config() const override {
    if (config_error) return std::unexpected(*config_error);
    return config;
  }
  std::expected<StreamConfig, std::string> default_output_config() const override {
    return default_input_config();
  }
  // Doubles as the identity of the device: unplug() and running_device() go by this text, so two
  // devices with one label are removed together.
  std::string label;
  bool capture;
  bool render;
  StreamConfig config;
  std::optional<std::string> config_error;
};

// Fills the text field with the name of the same format, so the two cannot disagree.
// config_of(48000) gives one channel of F32.
inline StreamConfig config_of(std::uint32_t rate, std::uint16_t channels = 1,
                              SampleFormat format = SampleFormat::F32) {
  return StreamConfig{rate, channels, format, std::string(format_name(format))};
}

class FakeHost final : public AudioHost {
 public:
  struct FakeStream;

  std::shared_ptr<FakeDevice> add(std::string name, bool in, bool out, StreamConfig config) {
    std::lock_guard lock(mutex_);
    // The caller and the list share one object. Setting config_error through the returned pointer
    // therefore affects what the host hands out from then on.
    auto d = std::make_shared<FakeDevice>(std::move(name), in, out, std::move(config));
    devices_.push_back(d);
    return d;
  }
  void set_defaults(std::shared_ptr<FakeDevice> in, std::shared_ptr<FakeDevice> out) {
    std::lock_guard lock(mutex_);
    default_in_ = std::move(in);
    default_out_ = std::move(out);
  }
  // Removes the device; its streams report that it is gone.
  void unplug(const std::string& name) {
    // Streams are picked under the lock but told after it is released. An error handler that
    // destroys its stream or calls back into the host takes mutex_ again, and std::mutex is not
    // recursive, so calling it under the lock would deadlock.
    std::vector<FakeStream*> hit;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(devices_, [&](auto& d) { return d->label == name; });
      if (default_in_ && default_in_->label == name) default_in_.reset();
      if (default_out_ && default_out_->label == name) default_out_.reset();
      // The streams stay registered and started. They count in running() until their owner
      // destroys them.
      for (auto* s : streams_) {
        if (s->device == name) hit.push_back(s);
      }
    }
    for (auto* s : hit) s->error(StreamErrorKind::DeviceGone, "device " + name + " was unplugged");
  }
  // A stream error on every running stream of that direction.
  void fail(bool output, StreamErrorKind kind, std::string text) {
    std::vector<FakeStream*> hit;
    {
      std::lock_guard lock(mutex_);
      for (auto* s : streams_) {
        // Matches on direction alone, so a stream that was built but not yet started gets the
        // error too.
        if (s->output == output) hit.push_back(s);
      }
    }
    for (auto* s : hit) s->error(kind, text);
  }
  // One capture period: mono samples, written to every channel of the stream's format.
  void capture(std::span<const float> mono) {
    // The data callback runs on the caller's thread with mutex_ held. It must not build, start or
    // destroy a stream, nor call the host, or it deadlocks. In return, no stream can go away in
    // the middle of a period.
    std::lock_guard lock(mutex_);
    for (auto* s : streams_) {
      if (!s->output && s->started) s->feed(mono);
    }
  }
  // One render period of `frames` frames: channel 0 of the running render stream.
  std::vector<float> render(std::size_t frames) {
    std::lock_guard lock(mutex_);
    for (auto* s : streams_) {
      // Serves one stream only. With two running, the set's pointer order decides which, so a test
      // should keep a single render stream started. With none running the result is empty, not
      // silence of the asked length.
      if (s->output && s->started) return s->pull(frames);
    }
    return {};
  }
  std::size_t running(bool output) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(streams_.begin(), streams_.end(), [&](auto* s) { return s->output == output && s->started; }));
  }
  std::string running_device(bool output) {
    std::lock_guard lock(mutex_);
    for (auto* s : streams_) {
      if (s->output == output && s->started) return s->device;
    }
    return "";
  }
  // While set, each build of either direction fails with this text. Reset it to let streams open
  // again.
  std::optional<std::string> build_error;
  bool enumerate_fails = false;

  std::expected<std::vector<std::shared_ptr<Device>>, std::string> devices() override {
    std::lock_guard lock(mutex_);
    if (enumerate_fails) return std::unexpected(std::string("enumeration failed"));
    // A copy of the list as it is now: a later unplug() does not change it, and it keeps removed
    // devices alive.
    return std::vector<std::shared_ptr<Device>>(devices_.begin(), devices_.end());
  }
  // Null until set_defaults() gives one, and null again once that device is unplugged; no other
  // device takes its place.
  std::shared_ptr<Device> default_input() override {
    std::lock_guard lock(mutex_);
    return default_in_;
  }
  std::shared_ptr<Device> default_output() override {
    std::lock_guard lock(mutex_);
    return default_out_;
  }
  std::expected<std::unique_ptr<Stream>, std::string> build_input(Device& d, const StreamConfig& c, InputData data,
                                                                  StreamErrorCallback error) override {
    return make(d, c, false, std::move(data), {}, std::move(error));
  }
  std::expected<std::unique_ptr<Stream>, std::string> build_output(Device& d, const StreamConfig& c, OutputData data,
                                                                   StreamErrorCallback error) override {
    return make(d, c, true, {}, std::move(data), std::move(error));
  }

  struct FakeStream final : Stream {
    // Not owned. The host must outlive its streams, because their destructor locks its mutex and
    // edits its set.
    FakeHost* host = nullptr;
    std::string device;
    bool output = false;
    StreamConfig config;
    InputData in;
    OutputData out;
    StreamErrorCallback error;
    bool started = false;
    ~FakeStream() override {
      // Runs before the members are destroyed, so it waits for a capture() or render() in
      // progress, and afterwards the host can no longer reach this stream.
      std::lock_guard lock(host->mutex_);
      host->streams_.erase(this);
    }
    std::expected<void, std::string> start() override {
      std::lock_guard lock(host->mutex_);
      started = true;
      return {};
    }
    template <class T>
    void feed_as(std::span<const float> mono) {
      std::vector<T> block(mono.size() * config.channels);
      // Interleaves by repeating each sample for every channel: with two channels, mono {a, b}
      // becomes a a b b. The callback is given the count of samples, here 4, not of frames.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = from_engine<T>(mono[i / config.channels]);
      in(block.data(), block.size());
    }
    template <class T>
    std::vector<float> pull_as(std::size_t frames) {
      // Starts as zeros, so whatever the callback leaves unwritten is read back as zero.
      std::vector<T> block(frames * config.channels);
      out(block.data(), block.size());
      std::vector<float> mono(frames);
      // Steps over whole frames: with two channels it reads samples 0, 2, 4 and so on.
      for (std::size_t i = 0; i < frames; ++i) mono[i] = to_engine(block[i * config.channels]);
      return mono;
    }
    void feed(std::span<const float> mono) {
      switch (config.format) {
        case SampleFormat::I16: feed_as<std::int16_t>(mono); break;
        case SampleFormat::F32: feed_as<float>(mono); break;
        // A format other than I16 and F32 is carried as double, here and in pull().
        default: feed_as<double>(mono); break;
      }
    }
    std::vector<float> pull(std::size_t frames) {
      switch (config.format) {
        case SampleFormat::I16: return pull_as<std::int16_t>(frames);
        case SampleFormat::F32: return pull_as<float>(frames);
        default: return pull_as<double>(frames);
      }
    }
  };

 private:
  std::expected<std::unique_ptr<Stream>, std::string> make(Device& d, const StreamConfig& c, bool output,
                                                           InputData in, OutputData out, StreamErrorCallback error) {
    std::lock_guard lock(mutex_);
    if (build_error) return std::unexpected(*build_error);
    auto s = std::make_unique<FakeStream>();
    s->host = this;
    s->device = *d.name();
    s->output = output;
    s->config = c;
    s->in = std::move(in);
    s->out = std::move(out);
    s->error = std::move(error);
    // Registered as a bare pointer while the caller owns the stream. capture() and render() skip
    // it until start() sets the flag.
    streams_.insert(s.get());
    return s;
  }

  // Guards the lists, the defaults and the started flag of each stream.
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeDevice>> devices_;
  std::shared_ptr<FakeDevice> default_in_;
  std::shared_ptr<FakeDevice> default_out_;
  std::set<FakeStream*> streams_;
};

}  // namespace krvn::voice::audio::test
