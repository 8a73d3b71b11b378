// Cost of the frame layer per byte, beside the 2.86 us that one byte takes
// on the line at 3.5 Mbit/s 8N1 (10 bits a byte).
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "cmifare.h"

namespace {

// Valid 25-byte read replies, with varying data, one after another.
std::vector<unsigned char> ReplyStream(int replies) {
  std::vector<unsigned char> stream;
  for (int r = 0; r < replies; ++r) {
    unsigned char frame[25] = {0x1E, 0x00, 25, 0x05, 0x00, 0x01, 0x35, 0x01};
    for (int i = 8; i < 24; ++i) frame[i] = static_cast<unsigned char>(r * 7 + i);
    frame[24] = static_cast<unsigned char>(GetChkSum(reinterpret_cast<char *>(frame), 24));
    stream.insert(stream.end(), frame, frame + 25);
  }
  return stream;
}

std::vector<unsigned char> Noise(size_t length) {
  std::mt19937 random(12345);
  std::vector<unsigned char> noise(length);
  for (unsigned char &byte : noise) byte = static_cast<unsigned char>(random());
  return noise;
}

void Decode(benchmark::State &state, const std::vector<unsigned char> &stream) {
  int frames = 0;
  for (auto _ : state) {
    for (unsigned char byte : stream) {
      if (RxDecode(byte) == 1) {
        ++frames;
        ClearPacket();
      }
    }
  }
  benchmark::DoNotOptimize(frames);
  // Shown as seconds per byte, with an SI prefix (n = ns).
  state.counters["per_byte"] =
      benchmark::Counter(static_cast<double>(state.iterations() * stream.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RxDecodeReplies(benchmark::State &state) {
  Decode(state, ReplyStream(40));
}
BENCHMARK(BM_RxDecodeReplies);

// Replies are cleared after each frame as the card commands do; noise costs
// only the hunt for a start byte and the frames it happens to start.
void BM_RxDecodeNoise(benchmark::State &state) {
  Decode(state, Noise(1000));
}
BENCHMARK(BM_RxDecodeNoise);

void BM_GetChkSum255(benchmark::State &state) {
  const std::vector<unsigned char> frame = Noise(255);
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetChkSum(reinterpret_cast<const char *>(frame.data()), 255));
  }
}
BENCHMARK(BM_GetChkSum255);

// Building a read command and its one write, to /dev/null.
void BM_SentPacketToDevNull(benchmark::State &state) {
  const int saved = FD_COM;
  FD_COM = open("/dev/null", O_WRONLY);
  const unsigned char block = 4;
  for (auto _ : state) benchmark::DoNotOptimize(SentPacket(5, 0x35, &block, 1));
  close(FD_COM);
  FD_COM = saved;
}
BENCHMARK(BM_SentPacketToDevNull);

}  // namespace

BENCHMARK_MAIN();
