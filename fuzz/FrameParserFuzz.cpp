// Feeds arbitrary bytes, cut into arbitrary pieces, to the frame parser and checks what the
// engine relies on: it never takes more than it is given, pieces do not change what it
// reads, every frame it hands out encodes back to exactly the bytes it took, and a length
// that cannot hold a frame stops it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/FrameCodec.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

struct Parsed {
    std::vector<protocol::Bytes> frames;  // each frame's bytes, re-encoded
    bool broken = false;
    std::size_t taken = 0;
};

// Parses data fed in pieces of the given sizes (cycled; 0 means "all the rest").
Parsed Parse(const std::uint8_t* data, std::size_t size, const std::vector<std::size_t>& cuts) {
    Parsed out;
    protocol::FrameParser parser;
    std::size_t pos = 0, cut = 0, frameStart = 0;
    while (pos < size && !out.broken) {
        std::size_t piece = cuts.empty() ? size - pos : cuts[cut++ % cuts.size()];
        if (piece == 0 || piece > size - pos) piece = size - pos;
        std::size_t given = 0;
        while (given < piece) {
            const auto r = parser.Feed(data + pos + given, piece - given);
            Check(r.consumed <= piece - given);
            given += r.consumed;
            if (r.status == protocol::FrameParser::Status::ShortLength) {
                Check(parser.Broken());
                Check(parser.Length() < protocol::kMinLength);
                // Nothing more is taken until Reset.
                Check(parser.Feed(data + pos + given, piece - given).consumed == 0);
                out.broken = true;
                break;
            }
            if (r.status == protocol::FrameParser::Status::Frame) {
                const protocol::WireFrame f = parser.TakeFrame();
                const protocol::Bytes again = protocol::EncodeFrame(f);
                const std::size_t end = pos + given;
                Check(again.size() == end - frameStart);
                Check(std::equal(again.begin(), again.end(), data + frameStart));
                Check(f.data.size() + protocol::kMinLength + 2 == again.size());
                if (f.DataWellFormed())
                    Check(f.Text() == f.data);
                else
                    Check(f.Text().empty());
                out.frames.push_back(again);
                frameStart = end;
                continue;
            }
            Check(given == piece);  // NeedMore: every byte given was taken
        }
        pos += given;
    }
    out.taken = pos;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::size_t> cuts;
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < n; ++i)
        cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 70));
    const std::vector<std::uint8_t> stream = in.ConsumeRemainingBytes<std::uint8_t>();
    const Parsed whole = Parse(stream.data(), stream.size(), {});
    const Parsed pieces = Parse(stream.data(), stream.size(), cuts);
    Check(whole.frames == pieces.frames);
    Check(whole.broken == pieces.broken);
    return 0;
}
