#include "format_table.h"

#include "../detectors/detectors.h"

namespace formatprobe {

// One row per format test, asked in this order in the content pass: where two tests accept the
// same bytes, the earlier row wins.
// - FRAMESTORE precedes the IFF rows: a 16-plane FORM/ILBM is the more particular reading.
//   HAME (row 27) is asked only through its extension, since row 1 takes every FORM/ILBM first.
// - The rows told by their first bytes and TARGA's header come before OMF (row 18), whose
//   signature lies in the file's last 24 bytes, so most files are named before that read.
// - PICT grows the header to 526 bytes; every row after it sees the longer header.
// - YUV is told by the file's size alone, so every row that looks at bytes and is more
//   particular (JPEG among them) precedes it, as do the header records.
// - Rows 50 and 53 have no extension: only a file name ending in "." asks them first.
// - PICS keeps its row and its extension but never matches.
// The fixed bytes column counts the bytes whose values the row's test requires (see
// FormatEntry); the rows of fewer than kWeakRowFixedBytes are the weak ones of the reference.
// clang-format off
constexpr FormatEntry FormatTable[kFormatTableRows] = {
  // name         extension detector           fixed bytes     row
  {"FRAMESTORE", "FS",    DetectFramestore,   13},            //  0
  {"IFF",        "IFF",   DetectIff,          8},             //  1
  {"IFF",        "ILBM",  DetectIff,          8},             //  2
  {"IFF",        "HAM",   DetectIff,          8},             //  3
  {"IFF",        "SHAM",  DetectIff,          8},             //  4
  {"IFF",        "BRUSH", DetectIff,          8},             //  5
  {"ANIM",       "ANIM",  DetectAnim,         8},             //  6
  {"IFF",        "LBM",   DetectIff,          8},             //  7
  {"AVI",        "AVI",   DetectAvi,          8},             //  8
  {"JPEG",       "JPEG",  DetectJpeg,         2},             //  9
  {"JPEG",       "JPG",   DetectJpeg,         2},             // 10
  {"JPEG",       "JFIF",  DetectJpeg,         2},             // 11
  {"JPEG",       "JFF",   DetectJpeg,         2},             // 12
  {"PCX",        "PCX",   DetectPcx,          1},             // 13
  {"TIFF",       "TIF",   DetectTiff,         2},             // 14
  {"TIFF",       "TIFF",  DetectTiff,         2},             // 15
  {"TARGA",      "TGA",   DetectTarga,        0},             // 16
  {"QuickTime",  "MOV",   DetectQuickTime,    4},             // 17
  {"OMF",        "OMF",   DetectOmf,          8},             // 18
  {"RENDITION",  "6RN",   DetectRendition,    4},             // 19
  {"RENDITION",  "RL6",   DetectRendition,    4},             // 20
  {"IMPULSE",    "RGBN",  DetectImpulse,      8},             // 21
  {"IMPULSE",    "RGB8",  DetectImpulse,      8},             // 22
  {"YUVN",       "YUVN",  DetectYuvn,         8},             // 23
  {"QRT",        "QRT",   DetectQrt,          0},             // 24
  {"QRT",        "DBW",   DetectQrt,          0},             // 25
  {"BMP",        "BMP",   DetectBmp,          5},             // 26
  {"HAME",       "HAME",  DetectHame,         8},             // 27
  {"MACPAINT",   "MAC",   DetectMacPaint,     4},             // 28
  {"MACPAINT",   "MPNT",  DetectMacPaint,     4},             // 29
  {"MACPAINT",   "PNTG",  DetectMacPaint,     4},             // 30
  {"PICT",       "PICT",  DetectPict,         2},             // 31
  {"PICT",       "PIC",   DetectPict,         2},             // 32
  {"XWINDOWS",   "XWD",   DetectXWindows,     4},             // 33
  {"SGI",        "SGI",   DetectSgi,          2},             // 34
  {"SGI",        "RGB",   DetectSgi,          2},             // 35
  {"SGI",        "BW",    DetectSgi,          2},             // 36
  {"WAVEFRONT",  "RLA",   DetectWavefront,    4},             // 37
  {"WAVEFRONT",  "RLB",   DetectWavefront,    4},             // 38
  {"ALIAS",      "ALIAS", DetectAlias,        1},             // 39
  {"ALIAS",      "ALS",   DetectAlias,        1},             // 40
  {"SUNRASTER",  "SUN",   DetectSunRaster,    7},             // 41
  {"PHOTOSHOP",  "PSD",   DetectPhotoshop,    4},             // 42
  {"TDI",        "TDI",   DetectTdi,          8},             // 43
  {"YUV",        "YUV",   DetectYuv,          0},             // 44
  {"YUV",        "QTL",   DetectYuv,          0},             // 45
  {"FLIC",       "FLI",   DetectFlic,         1},             // 46
  {"FLIC",       "FLC",   DetectFlic,         1},             // 47
  {"CINEON",     "CIN",   DetectCineon,       4},             // 48
  {"PIXAR",      "PXR",   DetectPixar,        4},             // 49
  {"SOFTIMAGE",  "",      DetectSoftimage,    8},             // 50
  {"KVAMovie",   "MOV",   DetectKvaMovie,     8},             // 51
  {"PNG",        "PNG",   DetectPng,          8},             // 52
  {"Chyron",     "",      DetectChyron,       4},             // 53
  {"PICS",       "PICS",  DetectPics,         kNeverMatches}, // 54
};
// clang-format on

namespace {

constexpr ExtensionIndex BuildExtensionIndex() {
  ExtensionIndex index{};
  for (int row = 0; row < kFormatTableRows; ++row) {
    // Row extensions are written in capitals, so a key stands for exactly the extensions the
    // search's comparison matches with the row; anything else fails here, at compile time.
    const char* extension = FormatTable[row].extension;
    for (int i = 0; extension[i] != '\0'; ++i) {
      if (extension[i] >= 'a' && extension[i] <= 'z') throw "a row's extension is not in capitals";
    }
    const std::uint64_t key = ExtensionKey(extension);
    if (key == kLongExtensionKey) throw "a row's extension is too long to be keyed";
    // Insertion by key; equal keys keep table order.
    int at = row;
    while (at > 0 && index.entries[at - 1].key > key) {
      index.entries[at] = index.entries[at - 1];
      --at;
    }
    index.entries[at] = {key, row};
  }
  return index;
}

}  // namespace

constexpr ExtensionIndex FormatTableExtensionIndex = BuildExtensionIndex();

}  // namespace formatprobe

// --- The names the table answers --------------------------------------------------------------

namespace formatprobe {

namespace {

// What is said of each name beside its rows, in the order of the name's first row. The MIME
// types are the customary ones; a name without one has none that is in common use.
struct NameFacts {
  const char* name;
  const char* mimeType;
  const char* description;
};

// clang-format off
constexpr NameFacts kNameFacts[kFormatNames] = {
  // name         MIME type                     description
  {"FRAMESTORE", "image/x-ilbm",               "IFF ILBM image of 16 or more bitplanes (frame store)"},
  {"IFF",        "image/x-ilbm",               "IFF interleaved bitmap image (FORM ILBM)"},
  {"ANIM",       "video/x-anim",               "IFF animation (FORM ANIM)"},
  {"AVI",        "video/x-msvideo",            "Audio Video Interleave movie (RIFF AVI)"},
  {"JPEG",       "image/jpeg",                 "JPEG image"},
  {"PCX",        "image/vnd.zbrush.pcx",       "PC Paintbrush image"},
  {"TIFF",       "image/tiff",                 "Tagged Image File Format image"},
  {"TARGA",      "image/x-tga",                "Truevision TGA image"},
  {"QuickTime",  "video/quicktime",            "QuickTime movie"},
  {"OMF",        nullptr,                      "Open Media Framework interchange file"},
  {"RENDITION",  nullptr,                      "Rendition image"},
  {"IMPULSE",    nullptr,                      "Impulse RGBN or RGB8 image (FORM RGBN, RGB8)"},
  {"YUVN",       nullptr,                      "IFF YUV image (FORM YUVN)"},
  {"QRT",        nullptr,                      "QRT ray tracer image"},
  {"BMP",        "image/bmp",                  "Windows or OS/2 bitmap image"},
  {"HAME",       "image/x-ilbm",               "IFF ILBM image in HAM-E mode"},
  {"MACPAINT",   "image/x-macpaint",           "MacPaint image"},
  {"PICT",       "image/x-pict",               "Macintosh QuickDraw picture"},
  {"XWINDOWS",   "image/x-xwindowdump",        "X Window System dump or bitmap"},
  {"SGI",        "image/x-sgi",                "Silicon Graphics image"},
  {"WAVEFRONT",  nullptr,                      "Wavefront RLA image"},
  {"ALIAS",      nullptr,                      "Alias PIX image"},
  {"SUNRASTER",  "image/x-sun-raster",         "Sun raster image"},
  {"PHOTOSHOP",  "image/vnd.adobe.photoshop",  "Adobe Photoshop document"},
  {"TDI",        nullptr,                      "TDI Explore image (FORM-like FOR4)"},
  {"YUV",        nullptr,                      "Raw YUV 4:2:2 video frame, told by its size"},
  {"FLIC",       "video/x-flic",               "Autodesk FLIC animation (FLI, FLC)"},
  {"CINEON",     nullptr,                      "Kodak Cineon image"},
  {"PIXAR",      nullptr,                      "Pixar picture"},
  {"SOFTIMAGE",  nullptr,                      "Softimage picture"},
  {"KVAMovie",   nullptr,                      "KVA movie (QuickTime-like)"},
  {"PNG",        "image/png",                  "Portable Network Graphics image"},
  {"Chyron",     nullptr,                      "Chyron image"},
  {"PICS",       nullptr,                      "PICS animation (has a row, never matches)"},
};
// clang-format on

constexpr bool SameText(const char* a, const char* b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// The extension lists and the name of each row, worked out from FormatTable at compile time; a
// table name missing from kNameFacts, or out of its order, fails the build here.
struct NameIndex {
  const char* extensions[kFormatNames][kFormatTableRows + 1];
  int firstRow[kFormatNames];
  int nameOfRow[kFormatTableRows];
};

constexpr NameIndex BuildNameIndex() {
  NameIndex index{};
  int extensionCount[kFormatNames] = {};
  int names = 0;
  for (int row = 0; row < kFormatTableRows; ++row) {
    int name = 0;
    while (name < names && !SameText(kNameFacts[name].name, FormatTable[row].name)) ++name;
    if (name == names) {
      if (names == kFormatNames || !SameText(kNameFacts[names].name, FormatTable[row].name))
        throw "the name facts do not follow the table's names in the order of their first row";
      index.firstRow[names++] = row;
    }
    index.nameOfRow[row] = name;
    const char* extension = FormatTable[row].extension;
    if (extension[0] == '\0') continue;
    bool listed = false;
    for (int i = 0; i < extensionCount[name]; ++i)
      listed = listed || SameText(index.extensions[name][i], extension);
    if (!listed) index.extensions[name][extensionCount[name]++] = extension;
  }
  if (names != kFormatNames) throw "kFormatNames is not the number of the table's names";
  return index;
}

constexpr NameIndex kNameIndex = BuildNameIndex();

template <std::size_t... I>
constexpr FormatNames BuildFormatNames(std::index_sequence<I...>) {
  return {{{kNameFacts[I].name, kNameIndex.extensions[I], kNameFacts[I].mimeType,
            kNameFacts[I].description, kNameIndex.firstRow[I]}...}};
}

}  // namespace

constexpr FormatNames kFormatNameList = BuildFormatNames(std::make_index_sequence<kFormatNames>{});

const formatprobe_format& NameOfRow(int row) {
  return kFormatNameList.formats[kNameIndex.nameOfRow[row]];
}

}  // namespace formatprobe
