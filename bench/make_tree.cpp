// formatprobe_make_tree DIRECTORY [FILES]: writes a deterministic mixed tree of files for the
// whole-probe comparison, and DIRECTORY/manifest.tsv naming each file's kind and the answer the
// probe must give.
//
// The mix: every format of the table (the fixture headers, padded with noise to sizes from a
// few bytes to 128 KiB, under their own extensions and under neutral names), unknown binaries
// (archives, executables, documents, audio, noise; some of them under extensions of the table),
// text, empty files, and a few files of 1 to 4 MiB. The same arguments always give the same
// bytes.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using fixtures::Bytes;

// splitmix64: small, fast and the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound).
  std::uint64_t Below(std::uint64_t bound) { return Next() % bound; }
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
  // Log-uniform in [low, high].
  std::size_t LogUniform(std::size_t low, std::size_t high) {
    const double a = std::log(static_cast<double>(low));
    const double b = std::log(static_cast<double>(high) + 1);
    const auto value = static_cast<std::size_t>(std::exp(a + (b - a) * Unit()));
    return value < low ? low : (value > high ? high : value);
  }
  void Fill(unsigned char* out, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      const std::uint64_t word = Next();
      std::memcpy(out + i, &word, 8);
    }
    if (i < size) {
      const std::uint64_t word = Next();
      std::memcpy(out + i, &word, size - i);
    }
  }

 private:
  std::uint64_t state_;
};

constexpr std::size_t kSmallestMax = 128 * 1024;  // most files are at most this big
constexpr std::size_t kLargeMin = 1024 * 1024;    // the few large ones
constexpr std::size_t kLargeMax = 4 * 1024 * 1024;
constexpr double kLargeShare = 0.005;

// How a kind's bytes are made for a wanted size.
enum class Shape {
  kHeadThenNoise,  // the fixture, then noise up to the size
  kOmf,            // the fixture's head, noise, and its 24-byte tail at the end
  kQrt,            // a QRT header whose line count and width give about the size
  kYuv,            // one of the two frame sizes, whatever the size asked
  kText,           // lowercase words and line feeds
  kEmpty,          // no bytes at all
};

struct Kind {
  const char* name;    // the kind, as the reports group files
  const char* answer;  // the probe's answer without its line feed; empty for unknown
  double weight;       // share of the tree, relative
  std::vector<const char*> extensions;  // "" for a name without one
  bool neutralNames;                    // may also be named .dat or without extension
  Shape shape;
  Bytes head;  // the first bytes (the fixture, or an unknown format's magic)
};

std::vector<Kind> Kinds() {
  using namespace fixtures;
  const Bytes none;
  // Eight bytes no row accepts, so that what follows is noise from the probe's point of view.
  const Bytes noise = Text(std::string("\xC3\x9A\x7E\x51\x2D\x44\x10\x9F", 8));
  std::vector<Kind> kinds = {
      // Formats of the table, roughly as often as a media library holds them.
      {"JPEG",
       "JPEG",
       16,
       {"jpg", "jpeg", "JPG", "jfif", "jff"},
       true,
       Shape::kHeadThenNoise,
       Jpeg()},
      {"PNG", "PNG", 10, {"png", "PNG"}, true, Shape::kHeadThenNoise, Png()},
      {"TIFF", "TIFF", 5, {"tif", "tiff", "TIF"}, true, Shape::kHeadThenNoise, Tiff()},
      {"QuickTime", "QuickTime", 5, {"mov", "MOV"}, true, Shape::kHeadThenNoise, QuickTime()},
      {"AVI", "AVI", 3, {"avi"}, true, Shape::kHeadThenNoise, Avi()},
      {"BMP", "BMP", 3, {"bmp"}, true, Shape::kHeadThenNoise, Bmp()},
      {"PHOTOSHOP", "PHOTOSHOP", 3, {"psd"}, true, Shape::kHeadThenNoise, Photoshop()},
      {"TARGA", "TARGA", 2, {"tga"}, true, Shape::kHeadThenNoise, Targa()},
      {"IFF",
       "IFF",
       1,
       {"iff", "ilbm", "lbm", "ham", "sham", "brush"},
       true,
       Shape::kHeadThenNoise,
       FormIlbm(8)},
      {"FRAMESTORE", "FRAMESTORE", 0.5, {"fs"}, true, Shape::kHeadThenNoise, FormIlbm(16)},
      {"HAME", "HAME", 0.5, {"hame"}, false, Shape::kHeadThenNoise, FormIlbmWithoutBmhd()},
      {"ANIM", "ANIM", 0.5, {"anim"}, true, Shape::kHeadThenNoise, Form("FORM", "ANIM")},
      {"IMPULSE",
       "IMPULSE",
       0.5,
       {"rgbn", "rgb8"},
       true,
       Shape::kHeadThenNoise,
       Form("FORM", "RGBN")},
      {"YUVN", "YUVN", 0.5, {"yuvn"}, true, Shape::kHeadThenNoise, Form("FORM", "YUVN")},
      {"TDI", "TDI", 0.5, {"tdi"}, true, Shape::kHeadThenNoise, Form("FOR4", "CIMG")},
      {"PCX", "PCX", 1, {"pcx"}, true, Shape::kHeadThenNoise, Pcx()},
      {"OMF", "OMF", 1, {"omf"}, true, Shape::kOmf, Omf()},
      {"RENDITION", "RENDITION", 0.5, {"6rn", "rl6"}, true, Shape::kHeadThenNoise, Rendition()},
      {"QRT", "QRT", 0.5, {"qrt", "dbw"}, false, Shape::kQrt, Qrt()},
      {"MACPAINT",
       "MACPAINT",
       0.5,
       {"mac", "mpnt", "pntg"},
       true,
       Shape::kHeadThenNoise,
       MacPaint()},
      {"PICT", "PICT", 1, {"pict", "pic"}, true, Shape::kHeadThenNoise, Pict()},
      {"PICT-MacBinary",
       "PICT",
       0.5,
       {"pict", "pic"},
       true,
       Shape::kHeadThenNoise,
       MacBinary("PICT", Zeros(64))},
      {"XWINDOWS-dump", "XWINDOWS", 0.5, {"xwd"}, true, Shape::kHeadThenNoise, XWindowDump()},
      {"XWINDOWS-bitmap", "XWINDOWS", 0.5, {"xbm", "xwd"}, true, Shape::kHeadThenNoise, XBitmap()},
      {"SGI", "SGI", 1, {"sgi", "rgb", "bw"}, true, Shape::kHeadThenNoise, Sgi()},
      {"WAVEFRONT", "WAVEFRONT", 0.5, {"rla", "rlb"}, true, Shape::kHeadThenNoise, Wavefront()},
      {"ALIAS", "ALIAS", 0.5, {"als", "alias"}, true, Shape::kHeadThenNoise, Alias()},
      {"SUNRASTER", "SUNRASTER", 0.5, {"sun", "ras"}, true, Shape::kHeadThenNoise, SunRaster()},
      {"YUV", "YUV", 0.3, {"yuv", "qtl"}, true, Shape::kYuv, Yuv()},
      {"FLIC", "FLIC", 0.5, {"fli", "flc"}, true, Shape::kHeadThenNoise, Flic()},
      {"CINEON", "CINEON", 0.5, {"cin"}, true, Shape::kHeadThenNoise, Cineon()},
      {"PIXAR", "PIXAR", 0.5, {"pxr"}, true, Shape::kHeadThenNoise, Pixar()},
      {"SOFTIMAGE", "SOFTIMAGE", 0.5, {"si", "."}, true, Shape::kHeadThenNoise, Softimage()},
      {"KVAMovie", "KVAMovie", 0.5, {"mov", "kva"}, true, Shape::kHeadThenNoise, KvaMovie()},
      {"Chyron", "Chyron", 0.5, {"chr", "."}, true, Shape::kHeadThenNoise, Chyron()},
      // Files the table does not know.
      {"unknown-zip",
       "",
       3,
       {"zip", "jar", "docx"},
       true,
       Shape::kHeadThenNoise,
       Text(std::string("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10))},
      {"unknown-gzip",
       "",
       3,
       {"gz", "tgz"},
       true,
       Shape::kHeadThenNoise,
       Text(std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10))},
      {"unknown-pdf", "", 3, {"pdf"}, true, Shape::kHeadThenNoise, Text("%PDF-1.4\n%\xE2\xE3\n")},
      {"unknown-elf",
       "",
       3,
       {"so", "o", ""},
       true,
       Shape::kHeadThenNoise,
       Text(std::string("\x7F"
                        "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00\x3E\x00",
                        20))},
      {"unknown-mp4",
       "",
       3,
       {"mp4", "m4v"},
       true,
       Shape::kHeadThenNoise,
       Text(std::string("\x00\x00\x00\x20"
                        "ftypisom\x00\x00\x02\x00",
                        16))},
      {"unknown-mp3",
       "",
       3,
       {"mp3"},
       true,
       Shape::kHeadThenNoise,
       Text(std::string("ID3\x04\x00\x00\x00\x00\x0F\x76", 10))},
      {"unknown-noise", "", 3, {"bin", "dat", "enc"}, true, Shape::kHeadThenNoise, noise},
      // Noise under the table's extensions: every extension pass asks and misses.
      {"unknown-misnamed",
       "",
       2,
       {"omf", "pict", "pic", "mov", "tga", "rla", "yuv", "jpg", "iff"},
       false,
       Shape::kHeadThenNoise,
       Text("\x7Fnoise")},
      {"text", "", 12, {"txt", "md", "log", "csv", "c", ""}, true, Shape::kText, none},
      {"empty", "", 0.3, {"txt", "jpg", ""}, false, Shape::kEmpty, none},
  };
  return kinds;
}

// The size QRT's header predicts, as its detector computes it.
long long QrtSize(const Bytes& b) {
  const std::uint32_t width = b.size() > 1 ? (b[0] | b[1] << 8) : (b.empty() ? 0 : b[0]);
  const std::uint32_t lines = b.size() > 3 ? (b[2] | b[3] << 8) : (b.size() > 2 ? b[2] : 0);
  return static_cast<std::int32_t>(lines * (3 * width + 2) + 4);
}

constexpr long long kYuvSizes[] = {720 * 486 * 2, 720 * 576 * 2};

// Keeps noise from being taken for a header field of another format: a byte-order mark behind
// a MacBinary header, a PICT version opcode after the preamble, or a size a header or the YUV
// rows predict.
void Scrub(Bytes& b, std::size_t noiseFrom, bool isQrtOrYuv) {
  const auto inNoise = [&](std::size_t at) { return at >= noiseFrom && at < b.size(); };
  if (inNoise(128) && b.size() > 129 &&
      ((b[128] == 'I' && b[129] == 'I') || (b[128] == 'M' && b[129] == 'M'))) {
    b[128] ^= 0x01;
  }
  if (inNoise(522) && b.size() > 525 &&
      ((b[522] == 0x11 && b[523] == 0x01) || (b[522] == 0x00 && b[523] == 0x11))) {
    b[522] ^= 0x80;
  }
  if (isQrtOrYuv) return;
  for (int i = 0; i < 4; ++i) {
    const auto size = static_cast<long long>(b.size());
    if (size != QrtSize(b) && size != kYuvSizes[0] && size != kYuvSizes[1]) break;
    b.push_back(static_cast<unsigned char>('\n'));
  }
}

const char* const kWords[] = {"the",   "frame",  "render", "list",  "of",    "and",
                              "image", "camera", "light",  "scene", "notes", "colour",
                              "to",    "with",   "movie",  "take",  "a",     "shot",
                              "final", "draft",  "edit",   "v2"};

Bytes MakeText(Random& random, std::size_t size) {
  Bytes b;
  b.reserve(size + 16);
  while (b.size() < size) {
    const char* word = kWords[random.Below(sizeof kWords / sizeof kWords[0])];
    b.insert(b.end(), word, word + std::strlen(word));
    b.push_back(random.Below(9) == 0 ? '\n' : ' ');
  }
  b.resize(size);
  return b;
}

std::size_t PickSize(Random& random, std::size_t smallest) {
  if (random.Unit() < kLargeShare) return random.LogUniform(kLargeMin, kLargeMax);
  return random.LogUniform(smallest < 1 ? 1 : smallest, kSmallestMax);
}

Bytes MakeFile(const Kind& kind, Random& random) {
  switch (kind.shape) {
    case Shape::kEmpty:
      return {};
    case Shape::kText: {
      Bytes b = MakeText(random, PickSize(random, 8));
      Scrub(b, 0, false);
      return b;
    }
    case Shape::kYuv: {
      Bytes b(static_cast<std::size_t>(kYuvSizes[random.Below(2)]));
      for (std::size_t i = 0; i < b.size(); i += 2) {
        b[i] = 0x80;
        b[i + 1] = static_cast<unsigned char>(16 + random.Below(220));
      }
      return b;
    }
    case Shape::kQrt: {
      const std::size_t wanted = PickSize(random, 64);
      const std::uint32_t width = 1 + static_cast<std::uint32_t>(random.Below(400));
      std::uint32_t lines = static_cast<std::uint32_t>((wanted - 4) / (3 * width + 2));
      if (lines < 1) lines = 1;
      if (lines > 65535) lines = 65535;
      Bytes b = fixtures::Le16(static_cast<std::uint16_t>(width));
      fixtures::Put(b, 2, fixtures::Le16(static_cast<std::uint16_t>(lines)));
      b.resize(4 + static_cast<std::size_t>(lines) * (3 * width + 2));
      random.Fill(b.data() + 4, b.size() - 4);
      for (std::uint32_t line = 0; line < lines; ++line) {
        fixtures::Put(b, 4 + line * (3 * width + 2),
                      fixtures::Le16(static_cast<std::uint16_t>(line)));
      }
      Scrub(b, 4, true);
      return b;
    }
    case Shape::kOmf: {
      const Bytes& fixture = kind.head;
      const std::size_t tail = 24;
      const std::size_t head = fixture.size() - tail;
      std::size_t size = PickSize(random, fixture.size());
      Bytes b(fixture.begin(), fixture.begin() + static_cast<std::ptrdiff_t>(head));
      b.resize(size - tail);
      random.Fill(b.data() + head, b.size() - head);
      Scrub(b, head, false);
      b.insert(b.end(), fixture.end() - static_cast<std::ptrdiff_t>(tail), fixture.end());
      return b;
    }
    case Shape::kHeadThenNoise: {
      const Bytes& head = kind.head;
      const std::size_t size = PickSize(random, head.empty() ? 1 : head.size());
      Bytes b = head;
      if (size > b.size()) {
        b.resize(size);
        random.Fill(b.data() + head.size(), size - head.size());
      } else if (kind.answer[0] == '\0') {
        b.resize(size);  // an unknown file may be cut anywhere, even inside its magic
      }
      Scrub(b, head.size(), false);
      return b;
    }
  }
  return {};
}

bool MakeDirectory(const std::string& path) {
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: formatprobe_make_tree DIRECTORY [FILES]\n");
    return 2;
  }
  const std::string root = argv[1];
  const long files = argc == 3 ? std::atol(argv[2]) : 24000;
  if (files < 1) {
    std::fprintf(stderr, "formatprobe_make_tree: FILES must be positive\n");
    return 2;
  }
  const std::vector<Kind> kinds = Kinds();
  double totalWeight = 0;
  for (const Kind& kind : kinds) totalWeight += kind.weight;

  Random random(0x5EED0F0A11F11E5ull);
  if (!MakeDirectory(root) || !MakeDirectory(root + "/tree")) {
    std::fprintf(stderr, "formatprobe_make_tree: cannot create %s\n", root.c_str());
    return 1;
  }
  std::ofstream manifest(root + "/manifest.tsv", std::ios::trunc);
  manifest << "# path\tkind\tanswer\tsize\n";
  long long bytesWritten = 0;
  for (long index = 0; index < files; ++index) {
    // Every kind once first, so even a small tree holds every format; then by weight.
    std::size_t k = static_cast<std::size_t>(index);
    if (k >= kinds.size()) {
      double pick = random.Unit() * totalWeight;
      for (k = 0; k + 1 < kinds.size() && pick >= kinds[k].weight; ++k) pick -= kinds[k].weight;
    }
    const Kind& kind = kinds[k];
    const Bytes bytes = MakeFile(kind, random);

    std::string extension;
    const bool neutral = kind.neutralNames && random.Below(5) == 0;
    if (neutral) {
      extension = random.Below(2) == 0 ? "dat" : "";
    } else {
      extension = kind.extensions[random.Below(kind.extensions.size())];
    }
    char directory[32];
    std::snprintf(directory, sizeof directory, "tree/%02lx/%02lx", index % 16, (index / 16) % 16);
    char stem[32];
    std::snprintf(stem, sizeof stem, "f%06ld", index);
    std::string relative = std::string(directory) + "/" + stem;
    if (extension == ".") {
      relative += ".";  // a trailing dot: the empty extension
    } else if (!extension.empty()) {
      relative += "." + extension;
    }
    if (!MakeDirectory(root + "/tree/" + std::string(directory + 5, 2)) ||
        !MakeDirectory(root + "/" + directory)) {
      std::fprintf(stderr, "formatprobe_make_tree: cannot create %s\n", directory);
      return 1;
    }
    std::ofstream out(root + "/" + relative, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "formatprobe_make_tree: cannot write %s\n", relative.c_str());
      return 1;
    }
    bytesWritten += static_cast<long long>(bytes.size());
    manifest << relative << '\t' << kind.name << '\t' << kind.answer << '\t' << bytes.size()
             << '\n';
  }
  if (!manifest) {
    std::fprintf(stderr, "formatprobe_make_tree: cannot write the manifest\n");
    return 1;
  }
  std::printf("%ld files, %.1f MiB, in %s/tree\n", files,
              static_cast<double>(bytesWritten) / (1024.0 * 1024.0), root.c_str());
  return 0;
}
