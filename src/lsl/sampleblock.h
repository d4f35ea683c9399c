#pragma once

#include <QString>

#include <vector>

// What a marker stands for, where code must tell them apart: the trace draws a loss apart.
enum class MarkerKind { Loss, Other };

// The samples and markers one decoder call produces, handed to a sink in one piece. Times are
// device times in milliseconds since the stream's first sample; every sample and marker also
// carries its time stamp in seconds of the LSL clock, as it is pushed. Reused by its producer,
// so a steady stream of packets allocates nothing.
struct SampleBlock {
    struct Marker {
        double time = 0.0;
        QString text;
        int position = 0; // samples of the block that come before this marker
        double stamp = 0.0;
        MarkerKind kind = MarkerKind::Other;
    };

    int channelCount = 0;      // values per sample
    std::vector<double> times; // one per sample
    std::vector<float> values; // channelCount per sample, sample after sample
    std::vector<Marker> markers;
    std::vector<double> stamps; // one per sample

    int sampleCount() const { return int(times.size()); }
    const float* sampleValues(int i) const
    {
        return values.data() + std::size_t(i) * std::size_t(channelCount);
    }

    // Empties the block for samples of `channels` values. Storage grown by a long zero fill is
    // given back rather than kept for every later packet.
    void reset(int channels)
    {
        constexpr std::size_t keptSamples = 4096;
        channelCount = channels < 0 ? 0 : channels;
        if (times.capacity() > keptSamples) {
            std::vector<double>().swap(times);
            std::vector<float>().swap(values);
            std::vector<double>().swap(stamps);
        }
        times.clear();
        values.clear();
        markers.clear();
        stamps.clear();
    }
    // Appends one sample; returns where its channelCount values go.
    float* addSample(double time, double stamp)
    {
        times.push_back(time);
        stamps.push_back(stamp);
        values.resize(values.size() + std::size_t(channelCount), 0.0f);
        return values.data() + values.size() - std::size_t(channelCount);
    }
    void addMarker(double time, const QString& text, double stamp,
                   MarkerKind kind = MarkerKind::Other)
    {
        markers.push_back(Marker{time, text, sampleCount(), stamp, kind});
    }
};

// Where a data controller hands its decoded samples: the LSL bridge, or a recorder in tests and
// benchmarks. Called in the controller's thread; the block is valid only during the call.
class SampleSink
{
public:
    virtual ~SampleSink() = default;
    virtual void takeBlock(const SampleBlock& block) = 0;
};
