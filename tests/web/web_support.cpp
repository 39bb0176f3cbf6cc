/*
 * Builds the inputs the web tests feed to the decoder and the helpers that read results back. A
 * sample payload goes through one of the coders, in process or by a shell command, and is then
 * wrapped in a header block and, if wanted, chunked framing. The resulting message is decoded in
 * pieces, giving a kept payload that can be compared with one made directly from the plain bytes.
 * Byte strings pass by value between these steps, so they can be combined in many orders. The rest
 * runs commands and picks values out of their text output.
 */
#include "web_support.h"

#include <brotli/encode.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "temp_directory.h"

namespace web_support {

// The filler comes from a small generator started from the seed alone, so a failing case can be
// repeated with the same size and seed.
Bytes SamplePayload(std::size_t size, unsigned seed) {
  Bytes bytes = fixtures::Png();
  static const char* const kWords[] = {"pixel ", "row ",   "filter ",  "deflate ", "chunk ",
                                       "IDAT ",  "gamma ", "palette ", "\n"};
  unsigned state = seed * 2654435761u + 1;
  while (bytes.size() < size) {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly, so the word is picked from the higher ones.
    // The 9 must match the number of entries in kWords.
    const char* word = kWords[(state >> 16) % 9];
    for (const char* c = word; *c != 0; ++c) bytes.push_back(static_cast<unsigned char>(*c));
    // A byte that differs now and then keeps the filler from compressing to nothing.
    if ((state >> 8) % 7 == 0) bytes.push_back(static_cast<unsigned char>(state >> 24));
  }
  // The last word may overshoot, and a size below the PNG's length never enters the loop; both are
  // trimmed here.
  bytes.resize(size);
  return bytes;
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Cut(const Bytes& bytes, std::size_t from, std::size_t count) {
  // Clamping the start first keeps the subtraction below from wrapping. With 10 bytes, from 8 and
  // count 5, the count becomes 2; the default count means up to the end.
  if (from > bytes.size()) from = bytes.size();
  if (count > bytes.size() - from) count = bytes.size() - from;
  return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }

namespace {

// The sign and size of windowBits choose the wrapper: 31 gives gzip, 15 zlib and -15 raw deflate,
// all with a 32 KiB window.
Bytes Deflated(const Bytes& bytes, int windowBits) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The bound depends on the stream's settings, so it is asked for after deflateInit2. Room for
  // the whole result lets a single Z_FINISH call reach Z_STREAM_END.
  Bytes out(deflateBound(&stream, bytes.size()) + 64);
  stream.next_in = const_cast<unsigned char*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

Bytes GzipWithZlib(const Bytes& bytes) { return Deflated(bytes, 15 + 16); }
Bytes DeflateWithZlib(const Bytes& bytes, bool zlibWrapped) {
  return Deflated(bytes, zlibWrapped ? 15 : -15);
}

// A windowLog of 0 keeps the library's defaults. A larger one sets a window of 2^windowLog bytes,
// 20 meaning 1 MiB, and leaves the content size out of the frame header.
Bytes ZstdWithLibrary(const Bytes& bytes, int windowLog) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (windowLog > 0) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  }
  Bytes out(ZSTD_compressBound(bytes.size()) + 64);
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  ZSTD_outBuffer to{out.data(), out.size(), 0};
  // Streamed, so that the frame does not shrink its window to the payload's known size.
  ZSTD_compressStream2(context, &to, &in, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  // The call returns how much is still to be flushed, so zero means the frame is complete.
  while (ZSTD_compressStream2(context, &to, &none, ZSTD_e_end) != 0) {
  }
  out.resize(to.pos);
  ZSTD_freeCCtx(context);
  return out;
}

Bytes BrotliWithLibrary(const Bytes& bytes) {
  // Holds the buffer's capacity going in and the coded length coming out.
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 64;
  Bytes out(size);
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             bytes.data(), &size, out.data())) {
    throw std::runtime_error("BrotliEncoderCompress");
  }
  out.resize(size);
  return out;
}

bool HaveCommand(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The redirections are appended to the command's text, so in a pipeline both would apply to its
// last command only. A nonzero exit status also gives an empty answer.
Bytes ThroughCommand(const std::string& command, const Bytes& bytes) {
  TempDirectory directory("formatprobe-web");
  if (!directory.Made()) return Bytes();
  const std::string in = directory.Write("in", bytes);
  const std::string out = directory.Path("out");
  const int status = std::system((command + " <" + in + " >" + out).c_str());
  if (status != 0) return Bytes();
  std::ifstream file(out, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

Bytes Header(const std::string& status, const std::vector<std::string>& fields) {
  std::string text = status + "\r\n";
  for (const std::string& field : fields) text += field + "\r\n";
  text += "\r\n";
  return Of(text);
}

// Sizes must not be empty for a nonempty body, and its last entry must be above zero or the loop
// never ends. A body of 10 bytes with sizes {4, 3} gives chunks of 4, 3 and 3.
Bytes Chunked(const Bytes& body, const std::vector<std::size_t>& sizes,
              const std::string& extension, const std::vector<std::string>& trailers) {
  Bytes out;
  std::size_t at = 0;
  std::size_t index = 0;
  char line[64];
  while (at < body.size()) {
    std::size_t size = sizes[std::min(index++, sizes.size() - 1)];
    if (size > body.size() - at) size = body.size() - at;
    // Chunk sizes are written in hexadecimal: 16 bytes are announced as 10.
    std::snprintf(line, sizeof line, "%zx", size);
    const Bytes head = Of(std::string(line) + extension + "\r\n");
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), body.begin() + at, body.begin() + at + size);
    out.push_back('\r');
    out.push_back('\n');
    at += size;
  }
  std::string end = "0" + extension + "\r\n";
  for (const std::string& trailer : trailers) end += trailer + "\r\n";
  end += "\r\n";
  const Bytes last = Of(end);
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

fpcommon::HeadAndTail Kept(const Bytes& bytes) {
  fpcommon::HeadAndTail kept;
  kept.Append(bytes.data(), bytes.size());
  return kept;
}

Decoded Decode(const Bytes& message, std::size_t piece) {
  Decoded decoded;
  decoded.http = web::DecodeHttpPayload(message.data(), message.size(), decoded.payload, piece);
  return decoded;
}

// The output of a command run by the shell.
std::string Output(const std::string& command) {
  std::string out;
  // Only standard output is captured and the exit status is dropped, so a command that fails
  // silently looks like one that printed nothing.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  return out;
}

// The value of `key` in one line of the command's JSON, as written ("\"TIFF\"", "200", "null"),
// or empty when the line has no such key. Enough for the names and numbers these lines hold.
std::string JsonValue(const std::string& line, const std::string& key) {
  // The match needs exactly one space after the colon, and the first occurrence in the line wins.
  const std::string start = "\"" + key + "\": ";
  const std::size_t at = line.find(start);
  if (at == std::string::npos) return std::string();
  const std::size_t from = at + start.size();
  std::size_t to = from;
  if (line[from] == '"') {
    // The added 1 keeps the closing quote, so a string "200" stays distinct from the number 200.
    to = line.find('"', from + 1) + 1;
  } else {
    to = line.find_first_of(",}", from);
  }
  return line.substr(from, to - from);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    // Without a final newline, end is npos and substr stops at the text's end. "a\n\nb\n" gives
    // three lines, the middle one empty, and none after the last newline.
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

}  // namespace web_support

namespace fpcommon {

// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// HeadAndTail.
void PrintTo(const fpcommon::HeadAndTail& payload, std::ostream* out) {
  *out << payload.Size() << " bytes, beginning";
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < payload.HeadLength() && i < 16; ++i) {
    *out << ' ' << kHex[payload.Head()[i] >> 4] << kHex[payload.Head()[i] & 15];
  }
}

}  // namespace fpcommon
