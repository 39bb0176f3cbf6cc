// The HTTP payload decoder's speed on a WARC-like stream of responses: records of
// gzip-encoded, chunked responses (as a server with gzip on sends them), decoded as the WARC
// reader feeds them (blocks of 64 KiB, the payload's first and last bytes kept), against the
// floor of zlib inflating the same gzip payloads whole and doing nothing with the output, and
// against the same records stored plain.
//
//   formatprobe_web_decode [MB of decoded payload, default 256] [rounds, default 5]
//
// Prints, for each way, the best round's records per second and decoded MB per second, and the
// decoder's time over the floor's.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codings.h"
#include "http_payload.h"
#include "payload.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Text-like bytes with a differing byte now and then: compresses about as HTML and scripts do.
Bytes Payload(std::size_t size, unsigned seed) {
  static const char* const kWords[] = {"<div class=", "\"row\">",    "function ", "return ", "var ",
                                       "</span>",     "<a href=\"/", "image/",    "\n  "};
  Bytes bytes;
  bytes.reserve(size + 16);
  unsigned state = seed * 2654435761u + 7;
  while (bytes.size() < size) {
    state = state * 1103515245u + 12345u;
    const char* word = kWords[(state >> 16) % 9];
    bytes.insert(bytes.end(), word, word + std::strlen(word));
    if ((state >> 8) % 5 == 0) bytes.push_back(static_cast<unsigned char>(state >> 24));
  }
  bytes.resize(size);
  return bytes;
}

Bytes Gzip(const Bytes& bytes) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&stream, bytes.size()) + 64);
  stream.next_in = const_cast<unsigned char*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

void Append(Bytes& to, const std::string& text) { to.insert(to.end(), text.begin(), text.end()); }

// A response in chunks of 8 KiB, as nginx sends a gzip-encoded body.
Bytes ChunkedGzipResponse(const Bytes& gzip) {
  Bytes message;
  Append(message,
         "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: text/html\r\n"
         "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\n\r\n");
  char line[32];
  for (std::size_t at = 0; at < gzip.size(); at += 8192) {
    const std::size_t size = std::min<std::size_t>(8192, gzip.size() - at);
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    Append(message, line);
    message.insert(message.end(), gzip.begin() + at, gzip.begin() + at + size);
    Append(message, "\r\n");
  }
  Append(message, "0\r\n\r\n");
  return message;
}

Bytes PlainResponse(const Bytes& payload) {
  Bytes message;
  Append(message,
         "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: text/html\r\nContent-Length: " +
             std::to_string(payload.size()) + "\r\n\r\n");
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

struct Stream {
  std::vector<Bytes> gzips;  // each record's gzip payload, for the floor
  std::vector<Bytes> coded;  // each record's block: the chunked, gzip-encoded response
  std::vector<Bytes> plain;  // the same payloads stored plain
  unsigned long long decoded = 0;
};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// zlib inflating each payload whole into one output buffer, the output dropped.
unsigned long long Floor(const Stream& stream) {
  static unsigned char out[web::kDecodedPiece];
  unsigned long long total = 0;
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  for (const Bytes& gzip : stream.gzips) {
    inflateReset(&z);
    z.next_in = const_cast<unsigned char*>(gzip.data());
    z.avail_in = static_cast<uInt>(gzip.size());
    int status;
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      status = inflate(&z, Z_NO_FLUSH);
      total += sizeof out - z.avail_out;
    } while (status == Z_OK);
    if (status != Z_STREAM_END) std::abort();
  }
  inflateEnd(&z);
  return total;
}

// The decoder over each record's block, fed in blocks of 64 KiB, keeping what a probe reads.
unsigned long long Decode(const std::vector<Bytes>& records) {
  unsigned long long total = 0;
  fpcommon::HeadAndTail kept;
  for (const Bytes& record : records) {
    kept.Reset();
    web::HttpPayloadDecoder decoder(web::SinkInto(kept));
    for (std::size_t at = 0; at < record.size(); at += 65536) {
      decoder.Feed(record.data() + at, std::min<std::size_t>(65536, record.size() - at));
    }
    const web::HttpPayload& result = decoder.Finish();
    if (!result.error.empty()) std::abort();
    total += kept.Size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long long target = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) << 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Payload sizes as a crawl of pages and their parts has them: many small, some large.
  static const std::size_t kSizes[] = {3000, 12000, 30000, 70000, 150000, 600000, 2000000};
  Stream stream;
  for (unsigned i = 0; stream.decoded < target; ++i) {
    const Bytes payload = Payload(kSizes[i % 7], i);
    stream.gzips.push_back(Gzip(payload));
    stream.coded.push_back(ChunkedGzipResponse(stream.gzips.back()));
    stream.plain.push_back(PlainResponse(payload));
    stream.decoded += payload.size();
  }
  struct Way {
    const char* name;
    std::function<unsigned long long()> run;
    double best = 1e30;
  };
  std::vector<Way> ways = {
      {"floor: zlib inflating the payloads", [&] { return Floor(stream); }},
      {"decoder: chunked, gzip-encoded", [&] { return Decode(stream.coded); }},
      {"decoder: stored plain", [&] { return Decode(stream.plain); }},
  };
  for (int round = 0; round < rounds; ++round) {
    for (Way& way : ways) {
      const auto start = std::chrono::steady_clock::now();
      const unsigned long long bytes = way.run();
      const double seconds = Seconds(std::chrono::steady_clock::now() - start);
      if (bytes != stream.decoded) std::abort();
      way.best = std::min(way.best, seconds);
    }
  }
  const double records = static_cast<double>(stream.coded.size());
  const double megabytes = static_cast<double>(stream.decoded) / (1 << 20);
  std::printf("%zu records, %.0f MB decoded, best of %d rounds\n", stream.coded.size(), megabytes,
              rounds);
  for (const Way& way : ways) {
    std::printf("%-38s %10.0f records/s %8.1f MB/s\n", way.name, records / way.best,
                megabytes / way.best);
  }
  std::printf("decoder over floor: %.3fx\n", ways[1].best / ways[0].best);
  return 0;
}
