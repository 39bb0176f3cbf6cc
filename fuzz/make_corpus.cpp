// Writes the fuzzers' seed corpora from the fixture builders: one input per sample file, the same
// bytes under no extension, and near misses that differ from a match by a byte or a size.
//
//   fuzz_make_corpus DIRECTORY   writes DIRECTORY/identify/* and DIRECTORY/unpack/*
//
// The committed seeds are its output: after a change to the fixtures or to this list, build the
// target fuzz_make_corpus in a fuzzer build, remove fuzz/corpus and run it on fuzz/corpus.
//
// The output depends on nothing but this program and the fixtures, so running it again gives
// the same files.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "probe/format_table.h"

namespace {

using fixtures::Bytes;
using fixtures::Put;

// BuildPath leaves the name at plain "fuzz" for 240 to 247, but it tests for a table row first.
// With 55 rows the row selectors end at 109; a table of more than 120 rows would turn 240 into one
// of them.
constexpr unsigned char kNoExtension = 240;
// From 248 up, BuildPath writes "fuzz." with nothing after the dot, which is a different name from
// one without a dot.
constexpr unsigned char kEmptyExtension = 248;
// These two must match the size byte that the Input constructor tests. It subtracts 0xFC to index
// kYuvSizes, so 0xFC gives 720 x 486 x 2 = 699840 bytes and 0xFD gives 829440, while the seed on
// disk stays a few bytes long.
constexpr unsigned char kPadToYuv486 = 0xFC;
constexpr unsigned char kPadToYuv576 = 0xFD;

// Creates or replaces one file and ends the program with status 1 on failure, so a run that
// returns 0 has written each seed. An empty `bytes` gives an empty file, as fwrite's 0 then equals
// the size.
void Write(const std::string& path, const Bytes& bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  // The fclose belongs to the test: buffered bytes may reach the disk only there, so a full disk
  // can go unnoticed until that call.
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
      std::fclose(out) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// The selector of the first row whose extension is `extension` (any case), or none.
unsigned char ExtensionSelector(const std::string& extension) {
  std::string upper;
  // The cast to unsigned char is required, since toupper is undefined for a negative char other
  // than EOF.
  for (char c : extension) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int row = 0; row < formatprobe::kFormatTableRows; ++row) {
    // Without the test for an empty string, an empty extension would match a row whose own
    // extension is empty, instead of giving kNoExtension.
    if (!upper.empty() && upper == formatprobe::FormatTable[row].extension) {
      // The bare row number is the selector for the extension in capitals; adding kFormatTableRows
      // to it selects small letters, as the kva-as-mov seed does.
      return static_cast<unsigned char>(row);
    }
  }
  return kNoExtension;
}

// Puts the two prefix bytes in the order the Input constructor reads them: selector, then size.
// Both are present even for an empty file, so the "empty" seed is two bytes long. The default size
// byte 0 asks for no padding.
Bytes IdentifyInput(unsigned char selector, const Bytes& file, unsigned char size = 0) {
  Bytes input = {selector, size};
  input.insert(input.end(), file.begin(), file.end());
  return input;
}

// A copy of `bytes` with `offset` set to `value`.
Bytes With(Bytes bytes, std::size_t offset, std::initializer_list<unsigned char> value) {
  // `bytes` was taken by value, so the edit touches a private copy and a fixture shared by several
  // seeds, such as `pict`, stays as built.
  return Put(bytes, offset, value);
}

// The name becomes a file name inside the corpus directory. It must be unique within its list,
// because Write truncates an existing file and the later seed would replace the earlier one.
struct Seed {
  std::string name;
  Bytes input;
};

// Gives each small sample twice, under its own extension and under none, so that its content alone
// must identify it in the second; then adds the handmade cases.
std::vector<Seed> IdentifySeeds() {
  using namespace fixtures;
  std::vector<Seed> seeds;
  for (const Sample& sample : Samples()) {
    const std::string stem = sample.fileName.substr(0, sample.fileName.find('.'));
    // Both cuts are at the first dot. For a name without a dot, find gives npos, npos + 1 wraps to
    // 0, and the whole name serves as stem and extension alike.
    const std::string extension = sample.fileName.substr(sample.fileName.find('.') + 1);
    if (sample.bytes.size() > 4096) continue;  // the size-told YUV frame is padded below
    // An extension that is not in the table yields kNoExtension, which makes this input the same
    // bytes as the "bare-" one.
    seeds.push_back(
        {"sample-" + sample.fileName, IdentifyInput(ExtensionSelector(extension), sample.bytes)});
    seeds.push_back({"bare-" + stem, IdentifyInput(kNoExtension, sample.bytes)});
  }
  // The fixtures that are sliced below need a named object, because both iterators of a range must
  // come from the same one. The slices also set minimum lengths: 525 bytes for `pict`, 50 for
  // `omf`, 28 for `framestore` and 17 for `targa`.
  const Bytes pict = Pict();
  const Bytes wavefront = Wavefront();
  const Bytes targa = Targa();
  const Bytes bmp = Bmp();
  const Bytes sun = SunRaster();
  const Bytes xwd = XWindowDump();
  const Bytes omf = Omf();
  const Bytes qrt = Qrt();
  const Bytes framestore = FormIlbm(16);
  // Selector 112 in random-extension is traced as 1 + (112 - 110) % 5 = 3: the name takes "xyz"
  // from the bytes after the prefix, and the file that is probed starts at "TIFF".
  const Seed more[] = {
      // Size-told frames: zeros, and JPEG bytes that the content pass names first.
      {"yuv-486", IdentifyInput(ExtensionSelector("yuv"), Bytes{0x80, 0x10}, kPadToYuv486)},
      {"yuv-576-qtl", IdentifyInput(ExtensionSelector("qtl"), Bytes{}, kPadToYuv576)},
      {"yuv-jpeg", IdentifyInput(kNoExtension, Jpeg(), kPadToYuv486)},
      // The extension pass: the same bytes named by each of two readings.
      {"framestore-as-iff", IdentifyInput(ExtensionSelector("iff"), FormIlbm(16))},
      {"hame-bmhd-4", IdentifyInput(ExtensionSelector("hame"), FormIlbm(4))},
      {"kva-as-mov", IdentifyInput(static_cast<unsigned char>(ExtensionSelector("mov") +
                                                              formatprobe::kFormatTableRows),
                                   KvaMovie())},
      {"empty-extension-chyron", IdentifyInput(kEmptyExtension, Chyron())},
      {"random-extension", IdentifyInput(112, Text("xyzTIFF"))},
      // Near misses: one byte, one field or one size away from a match.
      {"miss-form-planes-15", IdentifyInput(kNoExtension, FormIlbm(15))},
      {"miss-form-type", IdentifyInput(kNoExtension, Form("FORM", "ILBX"))},
      {"miss-for4", IdentifyInput(kNoExtension, Form("FOR4", "CIMH"))},
      {"miss-bmhd-cut",
       IdentifyInput(kNoExtension, Bytes(framestore.begin(), framestore.begin() + 28))},
      {"miss-pict-opcode", IdentifyInput(kNoExtension, With(pict, 523, {0x12}))},
      {"miss-pict-short",
       IdentifyInput(ExtensionSelector("pict"), Bytes(pict.begin(), pict.begin() + 525))},
      {"pict-version-1", IdentifyInput(kNoExtension, With(pict, 522, {0x11, 0x01, 0, 0}))},
      {"miss-omf-tail", IdentifyInput(kNoExtension, With(omf, 47, {0xD6}))},
      {"miss-omf-short", IdentifyInput(kNoExtension, Bytes(omf.begin() + 30, omf.end() - 20))},
      {"miss-qrt-size", IdentifyInput(kNoExtension, With(qrt, qrt.size(), {0}))},
      {"miss-targa-depth", IdentifyInput(kNoExtension, With(targa, 16, {7}))},
      {"miss-targa-short", IdentifyInput(kNoExtension, Bytes(targa.begin(), targa.begin() + 17))},
      {"targa-colour-mapped", IdentifyInput(kNoExtension, With(targa, 1, {1, 1}))},
      {"miss-bmp-planes", IdentifyInput(kNoExtension, With(bmp, 26, {2}))},
      {"bmp-core",
       IdentifyInput(kNoExtension, With(bmp, 14, {12, 0, 0, 0, 1, 0, 1, 0, 1, 0, 8, 0}))},
      {"miss-sun-depth", IdentifyInput(kNoExtension, With(sun, 15, {2}))},
      {"miss-xwd-version", IdentifyInput(kNoExtension, With(xwd, 7, {6}))},
      {"miss-rla-channels", IdentifyInput(kNoExtension, With(wavefront, 21, {4}))},
      {"miss-rla-gamma", IdentifyInput(kNoExtension, With(wavefront, 30, {'x'}))},
      {"miss-alias-depth", IdentifyInput(kNoExtension, With(Alias(), 9, {16}))},
      {"miss-tiff-short", IdentifyInput(kNoExtension, Bytes{'I', 'I', 42, 0, 8, 0, 0})},
      {"tiff-macbinary", IdentifyInput(kNoExtension, MacBinary("TIFF", Tiff()))},
      {"miss-jpeg", IdentifyInput(kNoExtension, With(Jpeg(), 2, {0x00}))},
      {"jpeg-old", IdentifyInput(kNoExtension, Bytes{0x18, 0x00, 0x9C, 0x00})},
      {"miss-png", IdentifyInput(kNoExtension, With(Png(), 7, {0x0B}))},
      {"miss-kva", IdentifyInput(kNoExtension, Text("KVAMOVIX"))},
      {"miss-chyron", IdentifyInput(kNoExtension, Bytes{0x00, 0x00, 0x02, 0xCB})},
      {"miss-softimage-tag", IdentifyInput(kNoExtension, With(Softimage(), 88, {'P', 'I', 'C'}))},
      {"miss-photoshop-version", IdentifyInput(kNoExtension, With(Photoshop(), 5, {2}))},
      {"photoshop-macbinary", IdentifyInput(kNoExtension, MacBinary("8BPS", Zeros(16)))},
      {"miss-cineon", IdentifyInput(kNoExtension, Bytes{0xD7, 0x5F, 0x2A, 0x80})},
      {"miss-flic", IdentifyInput(kNoExtension, With(Flic(), 4, {0x13}))},
      {"miss-sgi", IdentifyInput(kNoExtension, Bytes{0xDA, 0x02})},
      {"miss-avi", IdentifyInput(kNoExtension, With(Avi(), 8, {'W', 'A', 'V', 'E'}))},
      {"miss-pcx-version", IdentifyInput(kNoExtension, With(Pcx(), 1, {6}))},
      {"miss-quicktime", IdentifyInput(kNoExtension, With(QuickTime(), 4, {'m', 'o', 'o', 'f'}))},
      {"pixar-rendition-swap", IdentifyInput(kNoExtension, Bytes{0x00, 0x00, 0x80, 0xE8})},
      {"pics", IdentifyInput(ExtensionSelector("pics"), Text("PICS"))},
      {"one-byte", IdentifyInput(kNoExtension, Bytes{0x0A})},
      {"empty", IdentifyInput(kNoExtension, Bytes{})},
  };
  seeds.insert(seeds.end(), std::begin(more), std::end(more));
  return seeds;
}

// Source length, capacity and flags, then the layout, a NUL and the source bytes.
Bytes UnpackInput(int sourceLength, int capacity, unsigned char flags, const std::string& layout,
                  const Bytes& source) {
  // Low byte first, as the unpack fuzzer reads them: 740 is stored as 0xE4, 0x02. That fuzzer
  // keeps 12 bits, so 4095 is the largest length that survives and 4096 would be read as 0.
  Bytes input = {
      static_cast<unsigned char>(sourceLength), static_cast<unsigned char>(sourceLength >> 8),
      static_cast<unsigned char>(capacity), static_cast<unsigned char>(capacity >> 8), flags};
  input.insert(input.end(), layout.begin(), layout.end());
  // The fuzzer ends the layout at the first NUL, so without this byte the source would be read as
  // more layout. The layout itself must not contain one.
  input.push_back(0);
  // The source need not have the stated length: the fuzzer repeats a shorter one and uses only the
  // start of a longer one.
  input.insert(input.end(), source.begin(), source.end());
  return input;
}

std::vector<Seed> UnpackSeeds() {
  using namespace fixtures;
  // The 64 values are distinct, since 7 is odd, and none equals the fuzzer's canary 0xC3, so a
  // source byte copied to a wrong place cannot pass for untouched memory.
  const Bytes counting = [] {
    Bytes b;
    for (int i = 0; i < 64; ++i) b.push_back(static_cast<unsigned char>(i * 7 + 1));
    return b;
  }();
  // The widths add up to the 740 passed below: 20 w of 2 bytes, 2 l of 4, and 692 single bytes in
  // the b counts. Both l fall on multiples of 4, at 140 and 736, so source length and capacity are
  // equal.
  const std::string wavefront =
      "+wwwwwwwwwwwwwwb[16]b[24]b[24]b[24]b[24]lb[128]b[128]b[64]b[32]b[32]b[20]b[24]b[8]b[32]"
      "wb[12]b[32]wwwwwb[32]b[36]l";
  const Bytes bmp = Bmp();
  // A capacity above the source length leaves room for aligned fields. In bmp-file, "BBLWWL" takes
  // 14 bytes packed, but placing the first L at offset 4 instead of 2 makes it 16. The last number
  // before the layout is the flag byte: 1 puts the destination one byte past an 8-byte boundary,
  // and 8 | 16 negates both lengths.
  return {
      // The layouts the detectors use, over their fixtures' bytes.
      {"alias", UnpackInput(10, 10, 0, "+wwwww", Alias())},
      {"wavefront", UnpackInput(740, 740, 0, wavefront, Wavefront())},
      {"targa", UnpackInput(18, 20, 0, "-BBBWWBwwwwBB", Targa())},
      {"bmp-file", UnpackInput(14, 16, 0, "-BBLWWL", bmp)},
      {"bmp-info", UnpackInput(40, 40, 0, "-LLLWWLLLLLL", Bytes(bmp.begin() + 14, bmp.end()))},
      {"bmp-core", UnpackInput(12, 12, 0, "-LWWWW", Bytes(bmp.begin() + 14, bmp.end()))},
      {"sunraster", UnpackInput(32, 32, 0, "+llllllll", SunRaster())},
      {"xwindows", UnpackInput(100, 100, 0, "+L[25]", XWindowDump())},
      // The grammar's corners.
      {"blank-before-sign", UnpackInput(4, 4, 0, " -B", counting)},
      {"bad-letter-after-byte", UnpackInput(4, 4, 0, "-B x", counting)},
      {"zero-count-skips", UnpackInput(4, 4, 0, "-b[]L", counting)},
      {"zero-count-bad-letter", UnpackInput(4, 4, 0, "-x[]B", counting)},
      {"end-not-rounded", UnpackInput(5, 8, 0, "-LB", counting)},
      {"skips-only", UnpackInput(8, 8, 0, "-PpP[3]b[0]", counting)},
      {"count-65535", UnpackInput(4095, 4095, 0, "-b[65535]", counting)},
      {"count-wraps", UnpackInput(4, 4, 0, "-b[65536]B", counting)},
      {"open-bracket", UnpackInput(4, 4, 0, "-b[3", counting)},
      {"open-bracket-empty", UnpackInput(4, 4, 0, "-b[", counting)},
      {"count-ends-at-letter", UnpackInput(16, 16, 0, "-b[12a]", counting)},
      {"count-ends-at-blank", UnpackInput(4, 4, 0, "-b[2 ]", counting)},
      {"misaligned-long", UnpackInput(4, 7, 1, "-L", counting)},
      {"misaligned-double", UnpackInput(16, 24, 3, "+DFwB", counting)},
      {"vertical-tab", UnpackInput(4, 4, 0, "-B\vW", counting)},
      {"blank-before-bracket", UnpackInput(4, 4, 0, "-b [2]", counting)},
      {"bad-letter-after-count", UnpackInput(4, 4, 0, "-Bb[2x", counting)},
      {"skip-then-word", UnpackInput(4, 4, 0, "-PPW", counting)},
      {"blanks-between", UnpackInput(4, 4, 0, "- B\tW\r\n", counting)},
      {"floats", UnpackInput(24, 24, 0, "+FDF[2]", counting)},
      // Fields that run past the source or the destination.
      {"source-short", UnpackInput(3, 8, 0, "+L", counting)},
      {"destination-short", UnpackInput(8, 3, 0, "+L", counting)},
      {"bytes-past-destination", UnpackInput(16, 5, 0, "-b[16]", counting)},
      {"negative-lengths", UnpackInput(8, 8, 8 | 16, "-BWL", counting)},
  };
}

void WriteAll(const std::string& directory, const std::vector<Seed>& seeds) {
  // The result is ignored because the directory may exist already; if it could not be made, the
  // first Write fails and ends the program. Old files are not removed, so a seed dropped from a
  // list stays until the directory is cleared.
  mkdir(directory.c_str(), 0755);
  for (const Seed& seed : seeds) Write(directory + "/" + seed.name, seed.input);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_corpus DIRECTORY\n");
    return 2;
  }
  const std::string root = argv[1];
  // mkdir makes one level only, so the root has to come before the two directories that WriteAll
  // makes in it.
  mkdir(root.c_str(), 0755);
  WriteAll(root + "/identify", IdentifySeeds());
  WriteAll(root + "/unpack", UnpackSeeds());
  return 0;
}
