// Codec throughput: CalCrc alone (and the simpler forms for scale), Split +
// Parse over generated station traffic, the same through the frame reader, and
// a run over the real traffic of the corpus (HJ_CORPUS_DIR).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/log/logger.h"
#include "station/protocol/crc.h"
#include "station/protocol/hj212.h"
#include "station/protocol/internal.h"

namespace {

using namespace hj::protocol;

// Builds streams of frames in memory and times the codec over them. The corpora are made once, in
// function-local statics, from seeded generators or from gzip files, and later runs reuse them.
// SplitParse is the shared loop: it cuts off a frame with Split, hands it to Parse and moves on by
// the consumed length until no frame is left. The encrypted corpus is derived from the small one,
// and its key must match the one OneKey hands out. Other benchmarks feed frames through
// FrameReader or time single routines alone.
struct NullSink : hj::log::Sink {
  void Write(std::string_view) override {}
};

// Value errors are logged; the benchmark measures the codec, not a terminal.
void QuietLogger() {
  // The library may call a benchmark function several times while it settles the iteration count,
  // so the flag keeps the logger from being set up again on each call.
  static bool done = false;
  if (done) return;
  done = true;
  hj::log::Config cfg;
  cfg.Format = "json";
  hj::log::InitLoggerWithSink(cfg, std::make_shared<NullSink>());
}

// The length field counts the segment alone, and the CRC covers the same bytes: a 400-byte segment
// starts with ##0400 and makes a frame of 412 bytes with its CRC and CR LF. Four digits hold
// segments up to 9999 bytes.
std::string Frame(std::string_view seg) {
  return fmt::format("##{:04d}{}{:04X}\r\n", seg.size(), seg, CalCrc(seg));
}

struct Corpus {
  std::string stream;  // frames back to back
  std::size_t frames = 0;
  std::size_t values = 0;
};

const char* const kCodes[] = {"a21026", "a21002", "a21004", "a34013", "a01012", "a01013",
                              "a01014", "a01011", "a19001", "a21005", "a24088", "a05002",
                              "w01018", "w21003", "w01001", "w01010", "w21011", "w21001",
                              "a99051", "a99054", "a25002", "a25003", "a25005", "a01001",
                              "a01002", "a01006", "a01007", "a01008", "a34004", "a34002"};

std::string Num(std::mt19937& rng) {
  // Gives 0 to about 1003 with one to three decimals: a draw of 12345 is written as 12.4, 12.38 or
  // 12.382.
  return fmt::format("{:.{}f}", (rng() % 1000000) / 997.0, 1 + rng() % 3);
}

// One frame with `nValues` numeric values; CN 2011 gives -Rtd values (some
// with flags), 2051/2061 give -Min/-Avg/-Max triples with a flag.
std::string MakeFrame(std::mt19937& rng, int cn, int nValues, int hour) {
  std::string seg = fmt::format(
      "QN=20240101{:02d}0000{:03d};ST=22;CN={};PW=123456;MN=8888888{:07d};Flag=5;CP=&&DataTime="
      "20240101{:02d}0000;",
      hour, rng() % 1000, cn, rng() % 10000000, hour);
  int code = 0;
  // v counts values and code counts pollutants. A triple is written whole, so outside CN 2011 a
  // request for 16 values gives six pollutants with 18 values. Up to 30 pollutants, no code
  // repeats in a frame.
  for (int v = 0; v < nValues; ++code) {
    std::string p = kCodes[code % 30];
    if (cn == 2011) {
      seg += p + "-Rtd=" + Num(rng);
      if (rng() % 3 == 0) seg += "," + p + "-Flag=N";
      v += 1;
    } else {
      seg += p + "-Min=" + Num(rng) + "," + p + "-Avg=" + Num(rng) + "," + p + "-Max=" + Num(rng) +
             "," + p + "-Flag=N";
      v += 3;
    }
    seg += ';';
  }
  // The last group, or DataTime when there are no values, left a ';' behind; it becomes the first
  // '&' of the closing &&.
  seg.back() = '&';
  seg += '&';
  return Frame(seg);
}

const Corpus& Generated() {
  static const Corpus c = [] {
    Corpus c;
    std::mt19937 rng(212);
    const int cns[] = {2011, 2051, 2061};
    while (c.frames < 4000) {
      int cn = cns[rng() % 3];
      int n = 15 + rng() % 16;
      std::string f = MakeFrame(rng, cn, n, rng() % 24);
      // A rejected frame has still advanced the generator, so the next try differs and the loop
      // goes on until 4000 frames fit.
      if (f.size() < 400 || f.size() > 600) continue;
      c.stream += f;
      c.frames++;
      c.values += n;
    }
    return c;
  }();
  return c;
}

// About 400 bytes, 15 -Rtd values.
const Corpus& Small() {
  static const Corpus c = [] {
    Corpus c;
    std::mt19937 rng(2011);
    while (c.frames < 4000) {
      std::string f = MakeFrame(rng, 2011, 15, rng() % 24);
      if (f.size() < 380 || f.size() > 420) continue;
      c.stream += f;
      c.frames++;
      c.values += 15;
    }
    return c;
  }();
  return c;
}

// Null when one of the three files cannot be opened. The static keeps that result too, so the
// files are tried once per process. values stays 0 here, as the lines are not parsed.
const Corpus* Real() {
  static const std::unique_ptr<Corpus> c = []() -> std::unique_ptr<Corpus> {
    std::filesystem::path dir =
        std::getenv("HJ_CORPUS_DIR") ? std::getenv("HJ_CORPUS_DIR") : "/work/shared/corpus";
    auto out = std::make_unique<Corpus>();
    for (const char* name :
         {"station-traffic-2016-08-24-00.txt.gz", "station-traffic-2016-08-24-12.txt.gz",
          "station-traffic-2016-08-24-18.txt.gz"}) {
      gzFile f = gzopen((dir / name).c_str(), "rb");
      if (!f) return nullptr;
      std::string text;
      char buf[1 << 16];
      int n;
      while ((n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, n);
      gzclose(f);
      std::size_t pos = 0;
      while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string_view line(text.data() + pos, nl - pos);
        // With the CR removed first, lines ending in LF and in CR LF both enter the stream with
        // one CR LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
          out->stream.append(line);
          out->stream += "\r\n";
          out->frames++;
        }
        pos = nl + 1;
      }
    }
    return out;
  }();
  return c.get();
}

void SplitParse(benchmark::State& state, const Corpus& c, const KeyLookup* keys = nullptr) {
  QuietLogger();
  std::size_t frames = 0, failed = 0;
  for (auto _ : state) {
    std::string_view rest = c.stream;
    for (;;) {
      SplitResult s = Split(rest, false, static_cast<std::size_t>(-1), keys);
      if (!s.token) break;
      auto r = Parse(*s.token, keys);
      // A frame that fails to parse is counted and the walk goes on, so one bad frame does not end
      // the run; the share shows as failed%.
      failed += !r.ok();
      benchmark::DoNotOptimize(r);
      rest.remove_prefix(s.advance);
      ++frames;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.stream.size()));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["bytes/frame"] = static_cast<double>(c.stream.size()) / c.frames;
  state.counters["failed%"] = frames ? 100.0 * failed / frames : 0;
}

void BM_SplitParse_Generated(benchmark::State& state) {
  const Corpus& c = Generated();
  SplitParse(state, c);
  state.counters["values/frame"] = static_cast<double>(c.values) / c.frames;
}
BENCHMARK(BM_SplitParse_Generated);

void BM_SplitParse_400B_15Values(benchmark::State& state) {
  SplitParse(state, Small());
}
BENCHMARK(BM_SplitParse_400B_15Values);

void BM_SplitParse_RealCorpus(benchmark::State& state) {
  const Corpus* c = Real();
  if (!c) {
    // SkipWithError only marks the run; the return is what keeps the null corpus from being
    // dereferenced.
    state.SkipWithError("corpus not found (HJ_CORPUS_DIR)");
    return;
  }
  SplitParse(state, *c);
}
BENCHMARK(BM_SplitParse_RealCorpus);

// Encrypted stations: the 400-byte frames above with their data areas
// SM4-encrypted, against the same frames in plain; both with a key known for
// every station. The decryption runs after the CRC over the received bytes
// failed, so an encrypted frame costs a CRC, the decryption and a copy more.
struct OneKey : KeyLookup {
  // Every station gets the same single key, which must be the one SmallEncrypted encrypts with, or
  // the SM4 benchmark would not measure a successful decryption.
  bool Find(std::string_view, Sm4Keys& keys) const override {
    keys.key[0].fill('0');
    keys.count = 1;
    return true;
  }
};

const Corpus& SmallEncrypted() {
  static const Corpus c = [] {
    // Copying Small keeps its frame and value counts, which still hold because the frames are
    // encrypted one for one; only the stream is rebuilt.
    Corpus c = Small();
    c.stream.clear();
    Sm4Key key;
    key.fill('0');
    std::string_view rest = Small().stream;
    std::string enc;
    for (;;) {
      SplitResult s = Split(rest, false);
      if (!s.token) break;
      if (!EncryptDataArea(*s.token, key, enc).ok()) std::abort();
      c.stream += enc;
      rest.remove_prefix(s.advance);
    }
    return c;
  }();
  return c;
}

void BM_SplitParse_400B_Plain_WithKeys(benchmark::State& state) {
  static const OneKey keys;
  SplitParse(state, Small(), &keys);
}
BENCHMARK(BM_SplitParse_400B_Plain_WithKeys);

void BM_SplitParse_400B_Sm4(benchmark::State& state) {
  static const OneKey keys;
  SplitParse(state, SmallEncrypted(), &keys);
}
BENCHMARK(BM_SplitParse_400B_Sm4);

// The decryption alone, per 400-byte frame.
void BM_Sm4DecryptDataArea_400B(benchmark::State& state) {
  std::string_view rest = SmallEncrypted().stream;
  const std::string frame(*Split(rest, false).token);
  Sm4Key key;
  key.fill('0');
  std::string out;
  for (auto _ : state) {
    if (!DecryptDataArea(frame, key, out).ok()) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_Sm4DecryptDataArea_400B);

// As a connection does it: 1460-byte reads into the frame reader, each frame parsed.
void BM_ReaderParse_Generated(benchmark::State& state) {
  QuietLogger();
  const Corpus& c = Generated();
  std::size_t frames = 0;
  for (auto _ : state) {
    // Each pass needs a fresh reader, since the one before was told its input had ended; setting
    // it up is part of the measured time.
    FrameReader reader(4096);
    std::size_t off = 0;
    for (;;) {
      // The reader is asked before it is fed, so frames already buffered are taken out first. New
      // bytes go in only when it has neither a frame to give nor finished.
      auto step = reader.Next();
      if (step.state == FrameReader::State::Frame) {
        auto r = Parse(step.frame);
        benchmark::DoNotOptimize(r);
        ++frames;
      } else if (step.state == FrameReader::State::Finished) {
        break;
      } else if (off == c.stream.size()) {
        reader.SetEof();
      } else {
        // The smallest of the three limits wins: with 2000 bytes left and 300 free in the buffer,
        // 300 are copied.
        std::size_t n = std::min({std::size_t{1460}, reader.SpaceSize(), c.stream.size() - off});
        std::memcpy(reader.SpaceData(), c.stream.data() + off, n);
        reader.Commit(n);
        off += n;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.stream.size()));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReaderParse_Generated);

template <std::uint32_t (*F)(std::string_view)>
void BM_Crc(benchmark::State& state) {
  std::string data(static_cast<std::size_t>(state.range(0)), '\0');
  std::mt19937 rng(1);
  for (auto& ch : data) ch = static_cast<char>(rng());
  for (auto _ : state) {
    // The two calls make the compiler assume that the bytes may have changed and that the result
    // is used; otherwise it could compute the CRC once or drop it.
    benchmark::DoNotOptimize(data.data());
    benchmark::DoNotOptimize(F(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc<CalCrc>)->Name("BM_CalCrc")->Arg(64)->Arg(400)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Crc<crc::Bytewise>)->Name("BM_CrcBytewise")->Arg(4096);
BENCHMARK(BM_Crc<crc::Bitwise>)->Name("BM_CrcBitwise")->Arg(4096);

void BM_ParseTime(benchmark::State& state) {
  const char* times[] = {"20240101120000", "20240101130000", "20240612083015", "20231231235959"};
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = parseTimeToMilliseconds(times[i++ & 3]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseTime);

}  // namespace

// Benchmarks register during static initialization, before main runs, so the one defined below
// this line is included too.
BENCHMARK_MAIN();

namespace {
void BM_ParseFloat64(benchmark::State& state) {
  const std::string_view vals[] = {"12.345", "0.00",  "1234.5",    "36.91",
                                   "231.0",  "1.803", "-3.185592", "208490.21"};
  std::size_t i = 0;
  for (auto _ : state) {
    double v;
    auto st = hj::protocol::detail::ParseFloat64(vals[i++ & 7], v);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseFloat64);
}  // namespace
