// Decompression bombs in web-archive payloads: a few hundred bytes of a WARC or ARC record whose
// content codings (deflate stacked three times, brotli, zstd) decode to gigabytes. The decoded
// bytes count against the archive's limits, as an archive's members do: past them the payload is
// answered from its first bytes, with a note saying decoding stopped and why, and the records
// after it are read on. Each bomb is built by the test, small, and decodes to far more than the
// limit, so that a reader that ignores the limit decodes it all.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "http_payload.h"
#include "temp_directory.h"
#include "web_support.h"

namespace {

using namespace web_support;

constexpr std::size_t kSegment = 16 << 20;  // zeros deflated at a time

// A zlib stream of the PNG's first bytes then zeros, `segments` times 16 MiB in all, without
// deflating them all: after a full flush deflate's output for the same input is the same, so
// one segment of zeros is deflated once and repeated, and the Adler-32 combined.
Bytes DeflatedZeros(std::size_t segments) {
  const Bytes png = fixtures::Png();
  const Bytes zeros(kSegment, 0);
  Bytes first = png;
  first.resize(kSegment, 0);
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const auto run = [&stream](const Bytes& input, int flush) {
    Bytes out(deflateBound(&stream, input.size()) + 64);
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, flush);
    out.resize(out.size() - stream.avail_out);
    return out;
  };
  const Bytes head = run(first, Z_FULL_FLUSH);
  const Bytes repeated = run(zeros, Z_FULL_FLUSH);
  const Bytes end = run(Bytes(), Z_FINISH);
  deflateEnd(&stream);
  uLong adler = adler32(1, first.data(), static_cast<uInt>(first.size()));
  const uLong zerosAdler = adler32(1, zeros.data(), static_cast<uInt>(zeros.size()));
  Bytes out = {0x78, 0xDA};
  out.insert(out.end(), head.begin(), head.end());
  for (std::size_t i = 1; i < segments; ++i) {
    out.insert(out.end(), repeated.begin(), repeated.end());
    adler = adler32_combine(adler, zerosAdler, static_cast<z_off_t>(kSegment));
  }
  out.insert(out.end(), end.begin(), end.end());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<unsigned char>(adler >> shift));
  return out;
}

Bytes Deflated(const Bytes& bytes) {
  uLongf size = compressBound(bytes.size());
  Bytes out(size);
  compress2(out.data(), &size, bytes.data(), bytes.size(), 9);
  out.resize(size);
  return out;
}

// The PNG's first bytes then zeros, `size` bytes in all, through a streaming encoder fed one
// block of zeros after another.
Bytes BrotliZeros(std::size_t size) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 5);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, 24);
  Bytes block = fixtures::Png();
  block.resize(1 << 20, 0);
  Bytes out;
  std::vector<uint8_t> piece(1 << 16);
  for (std::size_t done = 0; done <= size; done += block.size()) {
    const bool last = done + block.size() > size;
    std::size_t inLeft = last ? 0 : block.size();
    const uint8_t* in = block.data();
    do {
      std::size_t outLeft = piece.size();
      uint8_t* next = piece.data();
      BrotliEncoderCompressStream(state, last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS,
                                  &inLeft, &in, &outLeft, &next, nullptr);
      out.insert(out.end(), piece.data(), next);
    } while (inLeft > 0 || BrotliEncoderHasMoreOutput(state) ||
             (last && !BrotliEncoderIsFinished(state)));
    std::fill(block.begin(), block.begin() + 8, 0);
  }
  BrotliEncoderDestroyInstance(state);
  return out;
}

Bytes ZstdZeros(std::size_t size) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 20);
  Bytes block = fixtures::Png();
  block.resize(1 << 20, 0);
  Bytes out;
  std::vector<unsigned char> piece(1 << 16);
  for (std::size_t done = 0; done <= size; done += block.size()) {
    const bool last = done + block.size() > size;
    ZSTD_inBuffer in{block.data(), last ? 0 : block.size(), 0};
    std::size_t left;
    do {
      ZSTD_outBuffer o{piece.data(), piece.size(), 0};
      left = ZSTD_compressStream2(context, &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      out.insert(out.end(), piece.data(), piece.data() + o.pos);
    } while (in.pos < in.size || (last && left != 0));
    std::fill(block.begin(), block.begin() + 8, 0);
  }
  ZSTD_freeCCtx(context);
  return out;
}

struct Bomb {
  std::string label;
  std::string coding;  // the Content-Encoding field's value
  Bytes coded;
  unsigned long long decoded;  // what it decodes to
};

const std::vector<Bomb>& Bombs() {
  static const std::vector<Bomb> bombs = [] {
    std::vector<Bomb> list;
    // 4 GiB in a few hundred bytes.
    list.push_back({"deflate three times", "deflate, deflate, deflate",
                    Deflated(Deflated(DeflatedZeros(256))), 256ull * kSegment});
    list.push_back({"brotli", "br", BrotliZeros(std::size_t{2} << 30), 2ull << 30});
    list.push_back({"zstd", "zstd", ZstdZeros(std::size_t{3} << 29), 3ull << 29});
    return list;
  }();
  return bombs;
}

Bytes Response(const Bomb& bomb) {
  return Concat(
      {Header("HTTP/1.1 200 OK", {"Content-Type: image/png", "Content-Encoding: " + bomb.coding,
                                  "Content-Length: " + std::to_string(bomb.coded.size())}),
       bomb.coded});
}

Bytes WarcRecord(const std::string& type, const std::string& uri, const std::string& contentType,
                 const Bytes& block) {
  return Concat({Of("WARC/1.1\r\nWARC-Type: " + type + "\r\nWARC-Target-URI: " + uri +
                    "\r\nWARC-Record-ID: <urn:uuid:" + uri + ">\r\nContent-Type: " + contentType +
                    "\r\nContent-Length: " + std::to_string(block.size()) + "\r\n\r\n"),
                 block, Of("\r\n\r\n")});
}

Bytes ArcRecord(const std::string& url, const std::string& type, const Bytes& body) {
  return Concat(
      {Of(url + " 192.0.2.7 20260102030405 " + type + " " + std::to_string(body.size()) + "\n"),
       body, Of("\n")});
}

// A WARC file of the bomb's response, then a PNG's resource record.
Bytes BombWarc(const Bomb& bomb) {
  return Concat({WarcRecord("response", "http://h/bomb.png", "application/http; msgtype=response",
                            Response(bomb)),
                 WarcRecord("resource", "file:///after.png", "image/png", fixtures::Png())});
}

Bytes BombArc(const Bomb& bomb) {
  const Bytes block =
      Of("1 1 Test crawler\nURL IP-address Archive-date Content-type "
         "Archive-length\n");
  return Concat({ArcRecord("filedesc://bomb.arc", "text/plain", block),
                 ArcRecord("http://h/bomb.png", "image/png", Response(bomb)),
                 ArcRecord("file:///after.png", "image/png", fixtures::Png())});
}

// The decoder alone, given a budget: it stops at it, its first bytes handed on.
class Limit : public web::PayloadBudget {
 public:
  explicit Limit(unsigned long long most) : most_(most) {}
  unsigned long long Left() const override { return most_ > spent_ ? most_ - spent_ : 0; }
  void Spend(unsigned long long count) override { spent_ += count; }
  std::string Reason() const override { return "past the test's limit"; }

 private:
  unsigned long long most_;
  unsigned long long spent_ = 0;
};

TEST(PayloadBombs, TheDecoderStopsAtItsBudgetWithItsFirstBytes) {
  for (const Bomb& bomb : Bombs()) {
    ASSERT_LT(bomb.coded.size(), 128u << 10) << bomb.label;
    const Bytes response = Response(bomb);
    for (const unsigned long long most : {0ull, 5000ull, 3ull << 20}) {
      Limit limit(most);
      fpcommon::HeadAndTail kept;
      const web::HttpPayload result =
          web::DecodeHttpPayload(response.data(), response.size(), kept, 4096, &limit);
      EXPECT_TRUE(result.limited) << bomb.label;
      EXPECT_EQ(result.error, "") << bomb.label;
      EXPECT_NE(result.note.find("past the test's limit"), std::string::npos) << result.note;
      // Exactly the budget, or the first bytes a probe reads when it is smaller.
      EXPECT_EQ(kept.Size(), std::max<unsigned long long>(most, FORMATPROBE_MAX_HEAD_BYTES))
          << bomb.label;
      EXPECT_EQ(0, std::memcmp(kept.Head(), fixtures::Png().data(), 8)) << bomb.label;
    }
  }
}

#ifdef FORMATPROBE_TOOL_FILE
struct LimitRun {
  const char* label;
  const char* options;
  unsigned long long most;  // the decoded bytes the limit allows
};

// What a user gets from the command: the bomb's record answered from its first bytes and
// noted, its size its first bytes, and the record after it read; for WARC and ARC files, at the
// inflation ratio's floor (1 GiB) the bombs, a few kilobytes each, pass.
TEST(PayloadBombs, TheCommandStopsThemAtTheArchiveLimits) {
  TempDirectory directory("formatprobe-bombs");
  ASSERT_TRUE(directory.Made());
  const std::string tool = FORMATPROBE_TOOL_FILE;
  const LimitRun runs[] = {
      {"the default inflation ratio", "", 1ull << 30},
  };
  for (const Bomb& bomb : Bombs()) {
    for (const bool arc : {false, true}) {
      std::string name = bomb.label + (arc ? ".arc" : ".warc");
      std::replace(name.begin(), name.end(), ' ', '-');
      const std::string path = directory.Write(name, arc ? BombArc(bomb) : BombWarc(bomb));
      for (const LimitRun& run : runs) {
        // The default ratio's floor is 1 GiB: only the 4 GiB bomb passes it.
        if (run.most >= bomb.decoded) continue;
        const std::vector<std::string> lines =
            Lines(Output("'" + tool + "' -z --json " + run.options + " '" + path + "'"));
        const std::string where = bomb.label + (arc ? " in ARC, " : " in WARC, ") + run.label;
        ASSERT_EQ(lines.size(), 3u) << where;
        EXPECT_EQ(JsonValue(lines[1], "member"), "\"http://h/bomb.png\"") << where;
        EXPECT_EQ(JsonValue(lines[1], "format"), "\"PNG\"") << where << ": " << lines[1];
        EXPECT_EQ(JsonValue(lines[1], "size"), std::to_string(FORMATPROBE_MAX_HEAD_BYTES)) << where;
        EXPECT_NE(lines[1].find("decoding stopped after " + std::to_string(run.most) + " bytes"),
                  std::string::npos)
            << where << ": " << lines[1];
        EXPECT_EQ(JsonValue(lines[2], "format"), "\"PNG\"") << where << ": " << lines[2];
        EXPECT_EQ(JsonValue(lines[2], "member"), "\"file:///after.png\"") << where;
      }
    }
  }
}
#endif

}  // namespace
