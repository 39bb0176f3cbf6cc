// Archives scanned as streams: every format the scan opens, made by the archivers themselves;
// archives that are truncated, corrupt or encrypted; a member of several GiB read in bounded
// memory; and files that are no archive.
#include "archive_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "hostile_zips.h"
#include "temp_directory.h"
#include "test_names.h"
#include "warc.h"
#include "zip_directory.h"

namespace {

using fixtures::Bytes;

// Runs a shell command in `directory`; answers whether it exited 0.
bool Shell(const std::string& directory, const std::string& command) {
  const std::string line = "cd '" + directory + "' && { " + command + " ; } >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// Bytes that no compressor shrinks and no row names.
Bytes Noise(std::size_t length, unsigned seed) {
  Bytes bytes(length);
  unsigned long long state = seed * 6364136223846793005ull + 1442695040888963407ull;
  for (unsigned char& byte : bytes) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<unsigned char>(state >> 56);
  }
  bytes[0] = 'N';  // never a mark of any format
  return bytes;
}

Bytes LongOmf() {
  Bytes omf = fixtures::Text("an OMF file whose signature is in its last 24 bytes");
  omf.resize(5000, 0);
  return fixtures::Put(omf, omf.size() - 24, {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7});
}

// The files every archive of the format table holds, by the names they are stored under.
const std::map<std::string, Bytes>& Members() {
  static const std::map<std::string, Bytes> members = {
      {"scan.tif", fixtures::Tiff()}, {"dot.png", fixtures::Png()},
      {"long.omf", LongOmf()},        {"caf\xC3\xA9.tif", fixtures::Tiff()},
      {"empty.dat", Bytes()},         {"sub/photo.jpg", fixtures::Jpeg()},
  };
  return members;
}

void WriteMembers(const TempDirectory& scratch) {
  std::system(("mkdir -p '" + scratch.Path("m/sub") + "'").c_str());
  for (const auto& [name, bytes] : Members()) scratch.Write("m/" + name, bytes);
}

// A table of cases over archives: each skipped, saying why, in a build without them.
template <typename Case>
class ArchiveTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!fpscan::ArchivesSupported()) GTEST_SKIP() << fpscan::ArchiveSupportText();
  }
};

struct Scanned {
  fpscan::ArchiveScan scan;
  std::vector<fpscan::ArchiveMember> members;
};

Scanned ScanPath(const std::string& path) {
  Scanned scanned;
  scanned.scan = fpscan::ScanArchivePath(
      path, [&](const fpscan::ArchiveMember& member) { scanned.members.push_back(member); });
  return scanned;
}

void ExpectAnswerOf(const fpscan::ArchiveMember& member, const Bytes& bytes,
                    const std::string& name) {
  formatprobe_result expected;
  formatprobe_identify_memory(bytes.data(), bytes.size(), name.c_str(), &expected);
  EXPECT_EQ(member.error, "") << member.name;
  EXPECT_EQ(member.size, static_cast<long long>(bytes.size())) << member.name;
  EXPECT_EQ(member.result.status, expected.status) << member.name;
  EXPECT_STREQ(member.result.name, expected.name) << member.name;
  EXPECT_EQ(member.result.row, expected.row) << member.name;
  EXPECT_EQ(member.result.by_extension, expected.by_extension) << member.name;
  EXPECT_FALSE(member.nestedArchive) << member.name;
}

struct FormatCase {
  std::string label;
  std::string file;     // made in the scratch directory
  std::string command;  // run in the members' directory "m"
  std::string format;
  std::string compression;
  bool flat;  // the format keeps no directories: the members are stored by their last names
};

std::vector<FormatCase> FormatCases() {
  const std::string all = "scan.tif dot.png long.omf caf\xC3\xA9.tif empty.dat sub";
  return {
      {"zip", "a.zip", "zip -qr ../a.zip .", "zip", "", false},
      {"zip stored", "a.zip", "zip -qr0 ../a.zip .", "zip", "", false},
      {"tar", "a.tar", "tar cf ../a.tar " + all, "tar", "", false},
      {"tar gzip", "a.tgz", "tar czf ../a.tgz " + all, "tar", "gzip", false},
      {"tar bzip2", "a.tbz", "tar cjf ../a.tbz " + all, "tar", "bzip2", false},
      {"tar xz", "a.txz", "tar cJf ../a.txz " + all, "tar", "xz", false},
      {"tar zstd", "a.tzst", "tar --zstd -cf ../a.tzst " + all, "tar", "zstd", false},
      {"tar pax", "a.pax", "bsdtar --format pax -cf ../a.pax " + all, "tar", "", false},
      {"7z", "a.7z", "7z a -bd ../a.7z .", "7z", "", false},
      {"cpio", "a.cpio", "find . -mindepth 1 -printf '%P\\n' | cpio -o -H newc > ../a.cpio", "cpio",
       "", false},
      {"cpio crc", "a.cpio", "find . -mindepth 1 -printf '%P\\n' | cpio -o -H crc > ../a.cpio",
       "cpio", "", false},
      {"ar", "a.a",
       "ar rc ../a.a scan.tif dot.png long.omf caf\xC3\xA9.tif empty.dat sub/photo.jpg", "ar", "",
       true},
      {"iso9660", "a.iso", "genisoimage -quiet -R -o ../a.iso .", "iso9660", "", false},
  };
}

class ArchiveFormats : public ArchiveTest<FormatCase> {};

TEST_P(ArchiveFormats, ReportEveryFileAsTheLibraryAnswersItsBytes) {
  const FormatCase& c = GetParam();
  TempDirectory scratch("formatprobe-archive");
  ASSERT_TRUE(scratch.Made());
  WriteMembers(scratch);
  ASSERT_TRUE(Shell(scratch.Path("m"), c.command)) << c.command;
  const Scanned scanned = ScanPath(scratch.Path(c.file));
  EXPECT_EQ(scanned.scan.kind, fpscan::ArchiveScan::kArchive);
  EXPECT_EQ(scanned.scan.format, c.format);
  EXPECT_EQ(scanned.scan.compression, c.compression);
  EXPECT_EQ(scanned.scan.error, "");
  EXPECT_EQ(scanned.scan.members, static_cast<long long>(scanned.members.size()));

  std::map<std::string, const fpscan::ArchiveMember*> byName;
  for (const fpscan::ArchiveMember& member : scanned.members) {
    EXPECT_TRUE(byName.emplace(member.name, &member).second) << "twice: " << member.name;
  }
  ASSERT_EQ(byName.size(), Members().size()) << "directories are not members";
  for (const auto& [name, bytes] : Members()) {
    const std::string stored = c.flat ? name.substr(name.rfind('/') + 1) : name;
    ASSERT_EQ(byName.count(stored), 1u) << stored;
    ExpectAnswerOf(*byName[stored], bytes, stored);
  }
  EXPECT_STREQ(byName["scan.tif"]->result.name, "TIFF");
  EXPECT_STREQ(byName["long.omf"]->result.name, "OMF") << "the tail was kept";
  EXPECT_EQ(byName["empty.dat"]->result.status, FORMATPROBE_EMPTY);
}

INSTANTIATE_TEST_SUITE_P(Made, ArchiveFormats, ::testing::ValuesIn(FormatCases()),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                           return test_names::FromLabel(info.param.label);
                         });

std::string WarcRecord(const std::string& type, const std::string& uri, const Bytes& block,
                       const std::string& contentType) {
  std::string record = "WARC/1.0\r\nWARC-Type: " + type + "\r\nWARC-Target-URI: " + uri +
                       "\r\nContent-Type: " + contentType +
                       "\r\nContent-Length: " + std::to_string(block.size()) + "\r\n\r\n";
  return record + std::string(block.begin(), block.end()) + "\r\n\r\n";
}

struct WarcCase {
  std::string label;
  std::string command;  // makes w.out from the records r1 ... r4 and their whole w.warc
  std::string compression;
};

class WarcFiles : public ArchiveTest<WarcCase> {};

// A web archive is found whether it is compressed whole, record by record, or not at all.
TEST_P(WarcFiles, AreOpenedCompressedOrNot) {
  TempDirectory scratch("formatprobe-warc");
  ASSERT_TRUE(scratch.Made());
  const Bytes tiff = fixtures::Tiff();
  const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: image/tiff\r\n\r\n";
  Bytes response = fixtures::Text(http);
  response.insert(response.end(), tiff.begin(), tiff.end());
  const std::string records[] = {
      WarcRecord("warcinfo", "", fixtures::Text("software: x\r\n"), "application/warc-fields"),
      WarcRecord("response", "http://example.com/scan.tif", response,
                 "application/http; msgtype=response"),
      WarcRecord("request", "http://example.com/scan.tif", fixtures::Text("GET / HTTP/1.1\r\n\r\n"),
                 "application/http; msgtype=request"),
      WarcRecord("resource", "file:///dot.png", fixtures::Png(), "image/png"),
  };
  std::string whole;
  for (int i = 0; i < 4; ++i) {
    scratch.Write("r" + std::to_string(i + 1), fixtures::Text(records[i]));
    whole += records[i];
  }
  scratch.Write("w.warc", fixtures::Text(whole));
  ASSERT_TRUE(Shell(scratch.Directory(), GetParam().command)) << GetParam().command;

  const Scanned scanned = ScanPath(scratch.Path("w.out"));
  EXPECT_EQ(scanned.scan.kind, fpscan::ArchiveScan::kArchive);
  EXPECT_EQ(scanned.scan.format, "warc");
  EXPECT_EQ(scanned.scan.compression, GetParam().compression);
  EXPECT_EQ(scanned.scan.error, "");
  ASSERT_EQ(scanned.members.size(), 2u);
  EXPECT_EQ(scanned.members[0].name, "http://example.com/scan.tif");
  ExpectAnswerOf(scanned.members[0], tiff, "/scan.tif");
  EXPECT_STREQ(scanned.members[0].result.name, "TIFF");
  EXPECT_EQ(scanned.members[1].name, "file:///dot.png");
  ExpectAnswerOf(scanned.members[1], fixtures::Png(), "/dot.png");
}

INSTANTIATE_TEST_SUITE_P(
    Made, WarcFiles,
    ::testing::Values(WarcCase{"plain", "cp w.warc w.out", ""},
                      WarcCase{"gzip per record",
                               "for r in r1 r2 r3 r4; do gzip -nc $r; done > w.out", "gzip"},
                      WarcCase{"gzip whole", "gzip -nc w.warc > w.out", "gzip"},
                      WarcCase{"zstd whole", "zstd -q -c w.warc > w.out", "zstd"}),
    [](const ::testing::TestParamInfo<WarcCase>& info) {
      return test_names::FromLabel(info.param.label);
    });

struct CompressedCase {
  std::string label;
  std::string command;  // makes the file from photo.tif, keeping photo.tif
  std::string file;
  std::string compression;  // the filter's name
  std::string member = "photo.tif";
};

class CompressedFiles : public ArchiveTest<CompressedCase> {};

// A compressed file that holds no archive is opened: its one member is the data, named by the
// file's name without the suffix, answered as the file it was made from.
TEST_P(CompressedFiles, HoldTheirDataAsTheOneMember) {
  TempDirectory scratch("formatprobe-compressed");
  ASSERT_TRUE(scratch.Made());
  Bytes noise = Noise(30000, 5);
  const Bytes tiff = fixtures::Put(noise, 0, {'I', 'I', 42, 0, 8, 0, 0, 0});
  scratch.Write("photo.tif", tiff);
  ASSERT_TRUE(Shell(scratch.Directory(), GetParam().command)) << GetParam().command;
  const Scanned scanned = ScanPath(scratch.Path(GetParam().file));
  EXPECT_EQ(scanned.scan.kind, fpscan::ArchiveScan::kArchive);
  EXPECT_EQ(scanned.scan.compression, GetParam().compression);
  EXPECT_EQ(scanned.scan.error, "");
  ASSERT_EQ(scanned.members.size(), 1u);
  EXPECT_EQ(scanned.members[0].name, GetParam().member);
  ExpectAnswerOf(scanned.members[0], tiff, GetParam().member);
  EXPECT_STREQ(scanned.members[0].result.name, "TIFF");
}

INSTANTIATE_TEST_SUITE_P(
    Made, CompressedFiles,
    ::testing::Values(
        CompressedCase{"gzip", "gzip -k photo.tif", "photo.tif.gz", "gzip"},
        CompressedCase{"bzip2", "bzip2 -k photo.tif", "photo.tif.bz2", "bzip2"},
        CompressedCase{"xz", "xz -k photo.tif", "photo.tif.xz", "xz"},
        CompressedCase{"zstd", "zstd -q -k photo.tif", "photo.tif.zst", "zstd"},
        CompressedCase{"lz4", "lz4 -q photo.tif photo.tif.lz4", "photo.tif.lz4", "lz4"},
        CompressedCase{"no suffix", "gzip -c photo.tif > photo", "photo", "gzip", "photo"}),
    [](const ::testing::TestParamInfo<CompressedCase>& info) {
      return test_names::FromLabel(info.param.label);
    });

struct LinkCase {
  std::string label;
  std::string command;  // makes ../l.out from the directory "d" of the links
};

class HardLinks : public ArchiveTest<LinkCase> {};

// Every name of a file with hard links gets the answer of its data, wherever the archiver put
// the data (with the first name in tar, with the last in cpio newc and crc, with each in odc);
// a symbolic link is said, not followed, its target on one line whatever its bytes.
TEST_P(HardLinks, GiveEveryNameTheAnswerOfTheData) {
  TempDirectory scratch("formatprobe-links");
  ASSERT_TRUE(scratch.Made());
  ASSERT_TRUE(Shell(scratch.Directory(), "mkdir d"));
  scratch.Write("d/a.tif", fixtures::Tiff());
  scratch.Write("d/z.png", fixtures::Png());
  scratch.Write("d/lone.dat", Bytes());
  const std::string make =
      "cd d && ln a.tif b.tif && ln a.tif c.tif && ln z.png y.png && ln -s a.tif s.tif && "
      "ln -s \"$(printf 'two\\nlines\\tand\\177')\" n.tif && "
      "cd .. && " +
      GetParam().command;
  ASSERT_TRUE(Shell(scratch.Directory(), make)) << make;
  const Scanned scanned = ScanPath(scratch.Path("l.out"));
  EXPECT_EQ(scanned.scan.error, "");
  std::map<std::string, std::string> answers;
  for (const fpscan::ArchiveMember& member : scanned.members) {
    EXPECT_EQ(answers.count(member.name), 0u) << member.name << " twice";
    answers[member.name] = member.error.empty()
                               ? (member.result.name != nullptr
                                      ? std::string(member.result.name)
                                      : std::string(formatprobe_status_name(member.result.status)))
                               : "error: " + member.error;
  }
  const std::map<std::string, std::string> expected = {
      {"d/a.tif", "TIFF"},
      {"d/b.tif", "TIFF"},
      {"d/c.tif", "TIFF"},
      {"d/z.png", "PNG"},
      {"d/y.png", "PNG"},
      {"d/lone.dat", "empty"},
      {"d/s.tif", "error: symbolic link to a.tif, not followed"},
      {"d/n.tif", "error: symbolic link to two?lines?and?, not followed"},
  };
  EXPECT_EQ(answers, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Made, HardLinks,
    ::testing::Values(LinkCase{"GNU tar", "tar cf l.out d"},
                      LinkCase{"bsdtar", "bsdtar cf l.out d"},
                      LinkCase{"bsdtar pax", "bsdtar --format pax -cf l.out d"},
                      LinkCase{"cpio newc", "find d | sort | cpio -o -H newc > l.out"},
                      LinkCase{"cpio crc", "find d | sort | cpio -o -H crc > l.out"},
                      LinkCase{"cpio odc", "find d | sort | cpio -o -H odc > l.out"},
                      LinkCase{"bsdtar newc", "bsdtar --format newc -cf l.out d"}),
    [](const ::testing::TestParamInfo<LinkCase>& info) {
      return test_names::FromLabel(info.param.label);
    });

// The answers kept for tar's links are those of the last members read: a link to a member
// read long before says so, one to a recent member has its answer.
TEST(HardLinksInTar, PastTheAnswersKeptSaySo) {
  if (!fpscan::ArchivesSupported()) GTEST_SKIP() << fpscan::ArchiveSupportText();
  TempDirectory scratch("formatprobe-far-links");
  ASSERT_TRUE(scratch.Made());
  scratch.Write("a.tif", fixtures::Tiff());
  scratch.Write("z.png", fixtures::Png());
  const std::string make =
      "mkdir many && for i in $(seq 1 1100); do : > many/$i; done && ln a.tif far.tif && "
      "ln z.png near.png && tar cf l.tar a.tif many z.png near.png far.tif";
  ASSERT_TRUE(Shell(scratch.Directory(), make));
  const Scanned scanned = ScanPath(scratch.Path("l.tar"));
  ASSERT_EQ(scanned.members.size(), 1104u);
  EXPECT_EQ(scanned.members[1102].name, "near.png");
  EXPECT_STREQ(scanned.members[1102].result.name, "PNG");
  EXPECT_EQ(scanned.members[1103].name, "far.tif");
  EXPECT_EQ(scanned.members[1103].error,
            "hard link to a.tif, not among the last 1024 members read");
}

struct WarcGzipFault {
  std::string label;
  // Makes w.out from m1 ... m4, the records r1 ... r4 each compressed by gzip as one member.
  std::string command;
  std::size_t good;          // the records before the fault, each answered
  std::string memberError;   // the reason the record after them gives, or "" for none
  std::string archiveError;  // a substring of the reason reading stopped
};

class WarcGzipFaults : public ArchiveTest<WarcGzipFault> {};

// A .warc.gz whose gzip members are broken, cut or parted by junk: every record before the
// fault keeps its answer, and the fault is said, by the record it hit or by the archive.
TEST_P(WarcGzipFaults, KeepTheRecordsBeforeTheFaultAndSayWhy) {
  const WarcGzipFault& c = GetParam();
  TempDirectory scratch("formatprobe-warc-gzip");
  ASSERT_TRUE(scratch.Made());
  for (int i = 1; i <= 4; ++i) {
    const Bytes& block = i % 2 == 1 ? fixtures::Tiff() : fixtures::Png();
    const std::string name = "urn:" + std::to_string(i) + (i % 2 == 1 ? ".tif" : ".png");
    scratch.Write("r" + std::to_string(i),
                  fixtures::Text(WarcRecord("resource", name, block, "application/octet-stream")));
  }
  const std::string make = "for i in 1 2 3 4; do gzip -nc r$i > m$i; done && " + c.command;
  ASSERT_TRUE(Shell(scratch.Directory(), make)) << make;

  const Scanned scanned = ScanPath(scratch.Path("w.out"));
  EXPECT_EQ(scanned.scan.format, "warc");
  EXPECT_EQ(scanned.scan.compression, "gzip");
  EXPECT_NE(scanned.scan.error.find(c.archiveError), std::string::npos) << scanned.scan.error;
  ASSERT_EQ(scanned.members.size(), c.good + (c.memberError.empty() ? 0 : 1));
  for (std::size_t i = 0; i < c.good; ++i) {
    EXPECT_EQ(scanned.members[i].error, "") << i;
    EXPECT_STREQ(scanned.members[i].result.name, i % 2 == 0 ? "TIFF" : "PNG") << i;
  }
  if (!c.memberError.empty()) {
    EXPECT_NE(scanned.members.back().error.find(c.memberError), std::string::npos)
        << scanned.members.back().error;
    EXPECT_TRUE(scanned.scan.stoppedInMember);
  } else {
    EXPECT_FALSE(scanned.scan.stoppedInMember);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Made, WarcGzipFaults,
    ::testing::Values(
        WarcGzipFault{"junk between members", "{ cat m1 m2; printf JUNK; cat m3 m4; } > w.out", 2,
                      "", "bytes after a gzip member that begin no other member"},
        WarcGzipFault{"CRC mismatch",
                      "s=$(stat -c %s m3) && dd if=/dev/zero of=m3 bs=1 seek=$((s - 8)) count=4 "
                      "conv=notrunc && cat m1 m2 m3 m4 > w.out",
                      2, "gzip CRC mismatch", "gzip CRC mismatch"},
        WarcGzipFault{"length mismatch",
                      "s=$(stat -c %s m2) && printf '\\377' | dd of=m2 bs=1 seek=$((s - 1)) "
                      "conv=notrunc && cat m1 m2 m3 m4 > w.out",
                      1, "gzip length mismatch", "gzip length mismatch"},
        WarcGzipFault{"cut in the last member", "cat m1 m2 m3 m4 | head -c -20 > w.out", 3,
                      "truncated", "truncated gzip member"},
        WarcGzipFault{"cut in the trailer of the whole file",
                      "cat r1 r2 r3 r4 | gzip -nc | head -c -6 > w.out", 3, "truncated",
                      "truncated"}),
    [](const ::testing::TestParamInfo<WarcGzipFault>& info) {
      return test_names::FromLabel(info.param.label);
    });

// Archives that cannot be read through: each member before the fault is reported, the member
// or the archive at fault says why, and nothing after a fault is made up.
struct FaultCase {
  std::string label;
  std::string command;  // run in "m", which holds scan.tif, noise.bin (200 KB) and photo.jpg
  std::string file;
  // Members expected first, in order: the name ("?" for any), and a substring of its error (""
  // when it was probed and named, "?" for anything).
  std::vector<std::pair<std::string, std::string>> members;
  std::string error;  // a substring of the archive's error, "" for none, "?" for anything
};

std::vector<FaultCase> FaultCases() {
  // Flips 16 bytes of ../F at offset N (within noise.bin's data for the offsets below).
  const auto corrupt = [](const std::string& file, int offset) {
    return "printf 'XXXXXXXXXXXXXXXX' | dd of=../" + file + " bs=1 seek=" + std::to_string(offset) +
           " conv=notrunc";
  };
  return {
      {"zip truncated",
       "zip -q ../a.zip scan.tif noise.bin photo.jpg && head -c 100000 ../a.zip > ../t.zip",
       "t.zip",
       {{"scan.tif", ""}, {"noise.bin", "truncated: the compressed data ends early"}},
       "truncated: the compressed data ends early"},
      {"zip corrupt",
       "zip -q ../t.zip scan.tif noise.bin photo.jpg && " + corrupt("t.zip", 50000),
       "t.zip",
       {{"scan.tif", ""}, {"noise.bin", "CRC"}, {"photo.jpg", ""}},
       ""},
      {"zip one member encrypted",
       "zip -q ../t.zip scan.tif && zip -q -P secret ../t.zip noise.bin && zip -q ../t.zip "
       "photo.jpg",
       "t.zip",
       {{"scan.tif", ""}, {"noise.bin", "assphrase"}, {"photo.jpg", ""}},
       ""},
      // Each encrypted member says so, and the archive goes on to the next.
      {"7z encrypted",
       "7z a -bd -psecret ../t.7z scan.tif noise.bin",
       "t.7z",
       {{"?", "encrypted"}, {"?", "encrypted"}},
       "?"},
      {"7z encrypted headers",
       "7z a -bd -psecret -mhe=on ../t.7z scan.tif noise.bin",
       "t.7z",
       {},
       "header is encrypted"},
      {"7z truncated",
       "7z a -bd ../a.7z scan.tif noise.bin && head -c 100000 ../a.7z > ../t.7z",
       "t.7z",
       {},
       "truncated or corrupt"},
      {"tar truncated",
       "tar cf ../a.tar scan.tif noise.bin photo.jpg && head -c 100000 ../a.tar > ../t.tar",
       "t.tar",
       {{"scan.tif", ""}, {"noise.bin", "runcated"}},
       "runcated"},
      {"tar gzip truncated",
       "tar czf ../a.tgz scan.tif noise.bin photo.jpg && head -c 100000 ../a.tgz > ../t.tgz",
       "t.tgz",
       {{"scan.tif", ""}, {"noise.bin", "runcated"}},
       "runcated"},
      // The crc format's header holds the sum of the data bytes, which the archive library
      // does not check.
      {"cpio crc data changed",
       "printf 'scan.tif\\nnoise.bin\\nphoto.jpg\\n' | cpio -o -H crc --quiet > ../t.cpio && " +
           corrupt("t.cpio", 50000),
       "t.cpio",
       {{"scan.tif", ""}, {"noise.bin", "cpio checksum mismatch"}, {"photo.jpg", ""}},
       ""},
      // The start header's CRC covers where the header lies; a byte of the CRC itself has all
      // its bits flipped, so that it differs whatever the CRC was.
      {"7z start header CRC",
       "7z a -bd ../t.7z scan.tif noise.bin && b=$(od -An -tu1 -j9 -N1 ../t.7z) && "
       "printf \"\\\\$(printf %o $((b ^ 255)))\" | dd of=../t.7z bs=1 seek=9 conv=notrunc",
       "t.7z",
       {},
       "start header CRC mismatch"},
      // The noise is stored, not coded, and gzip's checksum is not checked: the fault is put
      // where the stream is coded, in the first member's header.
      {"tar gzip corrupt",
       "tar czf ../t.tgz scan.tif noise.bin photo.jpg && " + corrupt("t.tgz", 30),
       "t.tgz",
       {},
       "?"},
  };
}

class ArchiveFaults : public ArchiveTest<FaultCase> {};

TEST_P(ArchiveFaults, AreReportedAndTheRestIsKept) {
  const FaultCase& c = GetParam();
  TempDirectory scratch("formatprobe-fault");
  ASSERT_TRUE(scratch.Made());
  std::system(("mkdir -p '" + scratch.Path("m") + "'").c_str());
  scratch.Write("m/scan.tif", fixtures::Tiff());
  scratch.Write("m/noise.bin", Noise(200000, 1));
  scratch.Write("m/photo.jpg", fixtures::Jpeg());
  ASSERT_TRUE(Shell(scratch.Path("m"), c.command)) << c.command;
  const Scanned scanned = ScanPath(scratch.Path(c.file));
  EXPECT_EQ(scanned.scan.kind, fpscan::ArchiveScan::kArchive);
  const auto matches = [](const std::string& text, const std::string& expected) {
    if (expected == "?") return true;
    if (expected.empty()) return text.empty();
    return text.find(expected) != std::string::npos;
  };
  EXPECT_TRUE(matches(scanned.scan.error, c.error))
      << "the archive's error: " << scanned.scan.error;
  std::string seen;
  bool faultShown = !scanned.scan.error.empty();
  for (const fpscan::ArchiveMember& member : scanned.members) {
    seen += member.name + " (" + member.error + ") ";
    faultShown = faultShown || !member.error.empty();
  }
  EXPECT_TRUE(faultShown) << "a faulty archive read as a sound one: " << seen;
  ASSERT_GE(scanned.members.size(), c.members.size()) << seen;
  for (std::size_t i = 0; i < c.members.size(); ++i) {
    const fpscan::ArchiveMember& member = scanned.members[i];
    if (c.members[i].first != "?") {
      EXPECT_EQ(member.name, c.members[i].first) << seen;
    }
    EXPECT_TRUE(matches(member.error, c.members[i].second)) << member.name << ": " << member.error;
    if (c.members[i].second.empty()) {
      EXPECT_EQ(member.result.status, FORMATPROBE_NAMED) << member.name;
    }
  }
  // Whatever else is visited is a member of the archive, never one made up from a fault.
  for (const fpscan::ArchiveMember& member : scanned.members) {
    EXPECT_TRUE(member.name == "scan.tif" || member.name == "noise.bin" ||
                member.name == "photo.jpg")
        << member.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Made, ArchiveFaults, ::testing::ValuesIn(FaultCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return test_names::FromLabel(info.param.label);
                         });

// What is not an archive is not opened: the scan visits nothing and says nothing.
TEST(ArchiveScan, LeavesOtherFilesAlone) {
  if (!fpscan::ArchivesSupported()) GTEST_SKIP() << fpscan::ArchiveSupportText();
  TempDirectory scratch("formatprobe-plain");
  ASSERT_TRUE(scratch.Made());
  for (const fixtures::Sample& sample : fixtures::Samples()) {
    const Scanned scanned = ScanPath(scratch.Write(sample.fileName, sample.bytes));
    EXPECT_EQ(scanned.scan.kind, fpscan::ArchiveScan::kNotArchive) << sample.fileName;
    EXPECT_TRUE(scanned.members.empty()) << sample.fileName;
  }
  scratch.Write("empty", Bytes());
  EXPECT_EQ(ScanPath(scratch.Path("empty")).scan.kind, fpscan::ArchiveScan::kNotArchive);
  // What the tar reader would take for the end of an empty archive.
  scratch.Write("zeros.dat", fixtures::Zeros(10240));
  EXPECT_EQ(ScanPath(scratch.Path("zeros.dat")).scan.kind, fpscan::ArchiveScan::kNotArchive);
  // A compressed file that holds no archive holds its data as its one member (see
  // CompressedFiles), and nothing more.
  scratch.Write("scan.tif", fixtures::Tiff());
  ASSERT_TRUE(Shell(scratch.Directory(), "gzip -nc scan.tif > scan.tif.gz"));
  const Scanned compressed = ScanPath(scratch.Path("scan.tif.gz"));
  EXPECT_EQ(compressed.scan.kind, fpscan::ArchiveScan::kArchive);
  ASSERT_EQ(compressed.members.size(), 1u);
  EXPECT_EQ(compressed.members[0].name, "scan.tif");

  const Scanned missing = ScanPath(scratch.Path("missing"));
  EXPECT_EQ(missing.scan.kind, fpscan::ArchiveScan::kUnreadable);
  EXPECT_EQ(missing.scan.error, "No such file or directory");
  EXPECT_EQ(ScanPath(scratch.Directory()).scan.kind, fpscan::ArchiveScan::kUnreadable);
}

// An archive inside an archive is reported as a member, marked, and not opened.
TEST(ArchiveScan, MarksNestedArchivesWithoutOpeningThem) {
  if (!fpscan::ArchivesSupported()) GTEST_SKIP() << fpscan::ArchiveSupportText();
  TempDirectory scratch("formatprobe-nested");
  ASSERT_TRUE(scratch.Made());
  scratch.Write("scan.tif", fixtures::Tiff());
  ASSERT_TRUE(Shell(scratch.Directory(),
                    "zip -q inner.zip scan.tif && tar czf inner.tgz scan.tif && "
                    "zip -q outer.zip inner.zip inner.tgz scan.tif"));
  const Scanned scanned = ScanPath(scratch.Path("outer.zip"));
  ASSERT_EQ(scanned.members.size(), 3u);
  EXPECT_EQ(scanned.members[0].name, "inner.zip");
  EXPECT_TRUE(scanned.members[0].nestedArchive);
  EXPECT_EQ(scanned.members[1].name, "inner.tgz");
  EXPECT_TRUE(scanned.members[1].nestedArchive);
  EXPECT_EQ(scanned.members[2].name, "scan.tif");
  EXPECT_FALSE(scanned.members[2].nestedArchive);
}

// A sparse member (GNU tar's --sparse keeps only its data and a map of its holes) reads as the
// file it was: the holes as zeros, a hole at its end included, at its full size.
TEST(ArchiveScan, SparseMembersReadWithTheirHoles) {
  if (!fpscan::ArchivesSupported()) GTEST_SKIP() << fpscan::ArchiveSupportText();
  TempDirectory scratch("formatprobe-sparse");
  ASSERT_TRUE(scratch.Made());
  // OMF: data at the start, a hole, the signature in the last 24 bytes.
  Bytes tail = Bytes(24, 0);
  fixtures::Put(tail, 0, {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7});
  scratch.Write("tail", tail);
  scratch.Write("head", fixtures::Text("a sparse OMF file"));
  // The same head, then a hole to the end: the probe sees zeros in the last 24 bytes.
  ASSERT_TRUE(Shell(scratch.Directory(),
                    "cp head sparse.omf && truncate -s 100M sparse.omf && "
                    "dd if=tail of=sparse.omf bs=1 seek=$((100 * 1048576 - 24)) conv=notrunc && "
                    "cp head holed.omf && truncate -s 100M holed.omf && "
                    "tar --sparse -cf a.tar sparse.omf holed.omf"));
  const Scanned scanned = ScanPath(scratch.Path("a.tar"));
  EXPECT_EQ(scanned.scan.error, "");
  ASSERT_EQ(scanned.members.size(), 2u);
  EXPECT_EQ(scanned.members[0].name, "sparse.omf");
  EXPECT_EQ(scanned.members[0].size, 100ll << 20);
  EXPECT_STREQ(scanned.members[0].result.name, "OMF");
  EXPECT_EQ(scanned.members[1].name, "holed.omf");
  EXPECT_EQ(scanned.members[1].size, 100ll << 20);
  EXPECT_EQ(scanned.members[1].result.status, FORMATPROBE_UNKNOWN);
  // The archive holds the data, not the holes.
  EXPECT_LT(std::ifstream(scratch.Path("a.tar"), std::ios::ate).tellg(), 1 << 20);
}

// A tar stream made on the fly: a member of several GiB (a head, zeros, and the OMF signature
// in its last 24 bytes), then a small TIFF; nothing of it is ever stored.
class GeneratedTar : public fpscan::BlockSource {
 public:
  explicit GeneratedTar(unsigned long long hugeSize) : hugeSize_(hugeSize), zeros_(1 << 20, 0) {
    const Bytes tiff = fixtures::Tiff();
    Header("huge.dat", hugeSize_);
    Bytes head = fixtures::Text("a member of several GiB, generated as it is read");
    head.resize(512, 0);
    Emit(head);
    // The body: zeros up to the last block, which ends with the signature.
    middle_ = (hugeSize_ + 511) / 512 * 512 - 512 - 512;
    tailBlock_ = Bytes(512, 0);
    const std::size_t end = static_cast<std::size_t>((hugeSize_ - 1) % 512 + 1);
    fixtures::Put(tailBlock_, end - 24, {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7});
    Header("after.tif", tiff.size());
    Bytes body = tiff;
    body.resize(512, 0);
    Emit(body);
    Emit(Bytes(1024, 0));
  }

  long long Next(const unsigned char** data) override {
    // The first header and head, then the zeros, then the rest.
    switch (stage_) {
      case 0:
        stage_ = 1;
        *data = pieces_.data();
        return 1024;
      case 1:
        if (middle_ > 0) {
          const std::size_t length =
              static_cast<std::size_t>(std::min<unsigned long long>(middle_, zeros_.size()));
          middle_ -= length;
          *data = zeros_.data();
          return static_cast<long long>(length);
        }
        stage_ = 2;
        *data = tailBlock_.data();
        return 512;
      case 2:
        stage_ = 3;
        *data = pieces_.data() + 1024;
        return static_cast<long long>(pieces_.size() - 1024);
      default:
        return 0;
    }
  }
  std::string Error() const override { return "no error"; }

 private:
  void Header(const std::string& name, unsigned long long size) {
    Emit(fixtures::TarHeader(name, size));
  }
  void Emit(const Bytes& bytes) { pieces_.insert(pieces_.end(), bytes.begin(), bytes.end()); }

  unsigned long long hugeSize_;
  Bytes zeros_;
  Bytes pieces_;  // the first header and the head block, then the rest after the huge body
  Bytes tailBlock_;
  unsigned long long middle_ = 0;
  int stage_ = 0;
};

long long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

TEST(ArchiveScan, ReadsAMemberOfSeveralGiBInBoundedMemory) {
  if (!fpscan::ArchivesSupported()) GTEST_SKIP() << fpscan::ArchiveSupportText();
  const unsigned long long size = (6ull << 30) + 1001;  // past 4 GiB, not a multiple of 512
  GeneratedTar source(size);
  const long long before = PeakResidentKiB();
  ASSERT_GT(before, 0);
  std::vector<fpscan::ArchiveMember> members;
  const fpscan::ArchiveScan scan = fpscan::ScanArchiveStream(
      source, [&](const fpscan::ArchiveMember& member) { members.push_back(member); });
  const long long after = PeakResidentKiB();
  EXPECT_EQ(scan.kind, fpscan::ArchiveScan::kArchive);
  EXPECT_EQ(scan.format, "tar");
  EXPECT_EQ(scan.error, "");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "huge.dat");
  EXPECT_EQ(members[0].error, "");
  EXPECT_EQ(members[0].size, static_cast<long long>(size));
  EXPECT_EQ(members[0].result.size, static_cast<long long>(size));
  EXPECT_STREQ(members[0].result.name, "OMF") << "the last 24 bytes of 6 GiB were kept";
  EXPECT_EQ(members[1].name, "after.tif");
  EXPECT_STREQ(members[1].result.name, "TIFF");
  // The scan's own buffers and libarchive's: a few MiB at most, not the member.
  EXPECT_LT(after - before, 32 * 1024) << "peak resident set grew by " << after - before << " KiB";
}

// The bytes of a file in memory as a stream, in blocks of 64 KiB or of `block` bytes.
class MemoryBlocks : public fpscan::BlockSource {
 public:
  explicit MemoryBlocks(Bytes bytes, std::size_t block = 65536)
      : bytes_(std::move(bytes)), block_(block) {}
  long long Next(const unsigned char** data) override {
    const std::size_t length = std::min<std::size_t>(block_, bytes_.size() - at_);
    *data = bytes_.data() + at_;
    at_ += length;
    return static_cast<long long>(length);
  }
  std::string Error() const override { return "unreadable"; }

 private:
  Bytes bytes_;
  std::size_t block_;
  std::size_t at_ = 0;
};

// A zip made by zip of a TIFF, then 20 MB of one repeated byte (a thousandfold smaller
// deflated), then a PNG: past the inflation limit the run byte's member says so and ends the
// archive; the TIFF before it is kept. The limit scales with the archive's size, from a floor.
struct InflationCase {
  std::string label;
  long long ratio;
  long long floor;
  bool stopped;
};

class InflationLimit : public ArchiveTest<InflationCase> {};

TEST_P(InflationLimit, EndsTheArchiveInTheMemberThatPassesIt) {
  const InflationCase& c = GetParam();
  TempDirectory scratch("formatprobe-inflation");
  ASSERT_TRUE(scratch.Made());
  std::system(("mkdir -p '" + scratch.Path("m") + "'").c_str());
  scratch.Write("m/scan.tif", fixtures::Tiff());
  scratch.Write("m/dot.png", fixtures::Png());
  ASSERT_TRUE(Shell(scratch.Path("m"),
                    "head -c 20000000 /dev/zero | tr '\\0' A > run.bin && zip -q ../a.zip "
                    "scan.tif run.bin dot.png"));
  fpscan::ArchiveLimits limits;
  limits.inflationRatio = c.ratio;
  limits.inflationFloor = c.floor;
  // From the file, and from a stream, where the archive's size is what was taken of it so far.
  std::ifstream in(scratch.Path("a.zip"), std::ios::binary);
  MemoryBlocks stream(
      Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "stream" : "file");
    std::vector<fpscan::ArchiveMember> members;
    const auto visit = [&](const fpscan::ArchiveMember& member) { members.push_back(member); };
    const fpscan::ArchiveScan scan =
        streamed ? fpscan::ScanArchiveStream(stream, visit, limits)
                 : fpscan::ScanArchivePath(scratch.Path("a.zip"), visit, limits);
    ASSERT_GE(members.size(), 2u);
    EXPECT_EQ(members[0].name, "scan.tif");
    EXPECT_STREQ(members[0].result.name, "TIFF");
    EXPECT_EQ(members[1].name, "run.bin");
    if (c.stopped) {
      EXPECT_EQ(members.size(), 2u) << "nothing is read past the limit";
      EXPECT_NE(members[1].error.find("stopped as a likely decompression bomb"), std::string::npos)
          << members[1].error;
      EXPECT_NE(members[1].error.find("--max-inflation-ratio"), std::string::npos)
          << "the way to read on is named";
      // The archive's own error says that the listing stopped there: the members after it were
      // never read.
      EXPECT_EQ(scan.error,
                "listing stopped after 2 members, the rest not read: " + members[1].error);
      EXPECT_FALSE(scan.stoppedInMember);
    } else {
      ASSERT_EQ(members.size(), 3u);
      EXPECT_EQ(members[1].error, "");
      EXPECT_EQ(members[1].size, 20000000);
      EXPECT_STREQ(members[2].result.name, "PNG");
      EXPECT_EQ(scan.error, "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Made, InflationLimit,
    ::testing::Values(InflationCase{"no ratio", 0, 1 << 20, false},
                      InflationCase{"ratio 100 past a floor of 1 MiB", 100, 1 << 20, true},
                      InflationCase{"ratio 100 below a floor of 64 MiB", 100, 64 << 20, false},
                      InflationCase{"ratio 10000 past a floor of 1 MiB", 10000, 1 << 20, false}),
    [](const ::testing::TestParamInfo<InflationCase>& info) {
      return test_names::FromLabel(info.param.label);
    });

// Zip files whose directory entries share bytes are refused before any entry is inflated: both
// constructions inflate to many GiB from a few hundred KB.
struct OverlapCase {
  std::string label;
  Bytes zip;
  long long first;  // the entries said to overlap
  long long second;
};

void PrintTo(const OverlapCase& c, std::ostream* out) { *out << c.label; }

class ZipOverlaps : public ArchiveTest<OverlapCase> {};

TEST_P(ZipOverlaps, AreRefusedBeforeAnyEntryIsInflated) {
  const OverlapCase& c = GetParam();
  TempDirectory scratch("formatprobe-overlap");
  ASSERT_TRUE(scratch.Made());
  const std::string path = scratch.Write("bomb.zip", c.zip);
  EXPECT_LT(c.zip.size(), 400000u);
  const auto start = std::chrono::steady_clock::now();
  const Scanned scanned = ScanPath(path);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(scanned.scan.kind, fpscan::ArchiveScan::kArchive);
  EXPECT_EQ(scanned.scan.format, "zip");
  EXPECT_TRUE(scanned.members.empty()) << scanned.members.size() << " entries read";
  const std::string said = "entries " + std::to_string(c.first) + " (";
  EXPECT_EQ(scanned.scan.error.rfind(said, 0), 0u) << scanned.scan.error;
  EXPECT_NE(scanned.scan.error.find(") and " + std::to_string(c.second) + " ("), std::string::npos)
      << scanned.scan.error;
  EXPECT_NE(scanned.scan.error.find("overlap"), std::string::npos) << scanned.scan.error;
  EXPECT_FALSE(scanned.scan.stoppedInMember);
}

INSTANTIATE_TEST_SUITE_P(
    Built, ZipOverlaps,
    ::testing::Values(
        // 1000 entries naming one local entry of 30 MB.
        OverlapCase{"entries sharing one local entry", hostile::SharedEntryZip(1000, 30000000), 1,
                    2},
        // 200 entries, each inflating 30 MB and all the headers after its own: 6 GB.
        OverlapCase{"quoted overlapping entries", hostile::QuotedOverlapZip(200, 30000000), 1, 2}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) {
      return test_names::FromLabel(info.param.label);
    });

// Zip files as the archivers make them, in every layout that moves the directory or the entries'
// bytes about, are never taken for overlapping ones: every member is read.
struct SoundZip {
  std::string label;
  std::string command;  // run in "m", which holds scan.tif, noise.bin, photo.jpg and empty.dat
};

class SoundZips : public ArchiveTest<SoundZip> {};

TEST_P(SoundZips, AreReadWhole) {
  TempDirectory scratch("formatprobe-sound-zip");
  ASSERT_TRUE(scratch.Made());
  std::system(("mkdir -p '" + scratch.Path("m") + "'").c_str());
  scratch.Write("m/scan.tif", fixtures::Tiff());
  scratch.Write("m/noise.bin", Noise(200000, 3));
  scratch.Write("m/photo.jpg", fixtures::Jpeg());
  scratch.Write("m/empty.dat", Bytes());
  ASSERT_TRUE(Shell(scratch.Path("m"), GetParam().command)) << GetParam().command;
  const std::string path = scratch.Path("a.zip");
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fpscan::ZipOverlap overlap = fpscan::FindZipOverlap(
      [&](long long offset, void* data, std::size_t count) -> long long {
        const std::size_t length =
            std::min<std::size_t>(count, bytes.size() - static_cast<std::size_t>(offset));
        std::memcpy(data, bytes.data() + offset, length);
        return static_cast<long long>(length);
      },
      static_cast<long long>(bytes.size()));
  EXPECT_FALSE(overlap.found) << fpscan::DescribeZipOverlap(overlap);
  const Scanned scanned = ScanPath(path);
  EXPECT_EQ(scanned.scan.error, "");
  std::string seen;
  for (const fpscan::ArchiveMember& member : scanned.members) {
    seen += member.name + " ";
    EXPECT_EQ(member.error, "") << member.name;
  }
  EXPECT_EQ(scanned.members.size(), 4u) << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Made, SoundZips,
    ::testing::Values(
        SoundZip{"deflated", "zip -q ../a.zip scan.tif noise.bin photo.jpg empty.dat"},
        SoundZip{"stored", "zip -q0 ../a.zip scan.tif noise.bin photo.jpg empty.dat"},
        SoundZip{"with a comment",
                 "zip -q ../a.zip scan.tif noise.bin photo.jpg empty.dat && "
                 "echo 'a comment' | zip -qz ../a.zip"},
        SoundZip{"written to a pipe, with data descriptors",
                 "zip -q - scan.tif noise.bin photo.jpg empty.dat > ../a.zip"},
        SoundZip{"zip64", "zip -q -fz ../a.zip scan.tif noise.bin photo.jpg empty.dat"},
        SoundZip{"after a program's bytes, offsets adjusted",
                 "zip -q ../s.zip scan.tif noise.bin photo.jpg empty.dat && "
                 "{ head -c 5000 /dev/urandom; cat ../s.zip; } > ../a.zip && zip -qA ../a.zip"},
        SoundZip{"after a program's bytes, offsets not adjusted",
                 "zip -q ../s.zip scan.tif noise.bin photo.jpg empty.dat && "
                 "{ head -c 5000 /dev/urandom; cat ../s.zip; } > ../a.zip"},
        SoundZip{"by bsdtar",
                 "bsdtar --format zip -cf ../a.zip scan.tif noise.bin photo.jpg "
                 "empty.dat"},
        SoundZip{"by 7z", "7z a -bd -tzip ../a.zip scan.tif noise.bin photo.jpg empty.dat"}),
    [](const ::testing::TestParamInfo<SoundZip>& info) {
      return test_names::FromLabel(info.param.label);
    });

// An encrypted 7z member is reported with its reason and the members after it are read, as
// the archive library lists them: every member of the archive is there, the plain ones named.
struct EncryptedSevenZip {
  std::string label;
  std::string command;  // run in "m", which holds scan.tif, noise.bin and photo.jpg
  std::size_t encrypted;
};

class EncryptedSevenZips : public ArchiveTest<EncryptedSevenZip> {};

TEST_P(EncryptedSevenZips, ListEveryMember) {
  TempDirectory scratch("formatprobe-7z-encrypted");
  ASSERT_TRUE(scratch.Made());
  std::system(("mkdir -p '" + scratch.Path("m") + "'").c_str());
  scratch.Write("m/scan.tif", fixtures::Tiff());
  scratch.Write("m/noise.bin", Noise(5000, 2));
  scratch.Write("m/photo.jpg", fixtures::Jpeg());
  ASSERT_TRUE(Shell(scratch.Path("m"), GetParam().command)) << GetParam().command;
  const Scanned scanned = ScanPath(scratch.Path("t.7z"));
  std::map<std::string, std::string> seen;
  std::size_t encrypted = 0;
  for (const fpscan::ArchiveMember& member : scanned.members) {
    seen[member.name] = member.error;
    if (member.error.find("encrypted") != std::string::npos) {
      ++encrypted;
    } else {
      EXPECT_EQ(member.error, "") << member.name;
      EXPECT_EQ(member.result.status, FORMATPROBE_NAMED) << member.name;
    }
  }
  EXPECT_EQ(seen.size(), 3u) << "every member listed";
  EXPECT_EQ(scanned.members.size(), 3u);
  EXPECT_EQ(encrypted, GetParam().encrypted);
  // Nothing said twice: the archive's own error, if any, is not the members' again.
  EXPECT_TRUE(scanned.scan.error.empty() || scanned.scan.stoppedInMember) << scanned.scan.error;
}

INSTANTIATE_TEST_SUITE_P(
    Made, EncryptedSevenZips,
    ::testing::Values(
        EncryptedSevenZip{"non-solid, every member encrypted",
                          "7z a -bd -ms=off -psecret ../t.7z scan.tif noise.bin photo.jpg", 3},
        EncryptedSevenZip{"solid, every member encrypted",
                          "7z a -bd -psecret ../t.7z scan.tif noise.bin photo.jpg", 3},
        EncryptedSevenZip{"non-solid, one member encrypted",
                          "7z a -bd -ms=off ../t.7z scan.tif && 7z a -bd -ms=off -psecret ../t.7z "
                          "noise.bin && 7z a -bd -ms=off ../t.7z photo.jpg",
                          1}),
    [](const ::testing::TestParamInfo<EncryptedSevenZip>& info) {
      return test_names::FromLabel(info.param.label);
    });

// A small gzip file that fails its check as it opens says why in the gzip reader's words, not
// as data no format takes.
struct SmallGzipFault {
  std::string label;
  std::string change;  // run on dot.png.gz, made by gzip
  std::string reason;
};

class SmallGzipFaults : public ArchiveTest<SmallGzipFault> {};

TEST_P(SmallGzipFaults, SayWhy) {
  TempDirectory scratch("formatprobe-small-gzip");
  ASSERT_TRUE(scratch.Made());
  scratch.Write("dot.png", fixtures::Png());
  ASSERT_TRUE(Shell(scratch.Directory(), "gzip -n dot.png && " + GetParam().change));
  const Scanned scanned = ScanPath(scratch.Path("dot.png.gz"));
  EXPECT_EQ(scanned.scan.kind, fpscan::ArchiveScan::kArchive);
  std::string said = scanned.scan.error;
  for (const fpscan::ArchiveMember& member : scanned.members) said += " | " + member.error;
  EXPECT_NE(said.find(GetParam().reason), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Made, SmallGzipFaults,
    ::testing::Values(
        SmallGzipFault{"CRC",
                       "s=$(stat -c %s dot.png.gz) && printf 'XX' | dd of=dot.png.gz bs=1 "
                       "seek=$((s - 8)) conv=notrunc",
                       "gzip CRC mismatch"},
        SmallGzipFault{"length",
                       "s=$(stat -c %s dot.png.gz) && printf 'XX' | dd of=dot.png.gz "
                       "bs=1 seek=$((s - 4)) conv=notrunc",
                       "gzip length mismatch"},
        SmallGzipFault{"cut", "head -c 20 dot.png.gz > cut && mv cut dot.png.gz", "truncated"}),
    [](const ::testing::TestParamInfo<SmallGzipFault>& info) {
      return test_names::FromLabel(info.param.label);
    });

// How a zip reaches the reader: as a file, as a stream in blocks of a few sizes (a pipe's, or
// far smaller than a header), under gzip, and as a member of a tar and of a zip.
struct ZipWay {
  std::string label;
  std::size_t block;   // for a stream: the size of its blocks; 0 for a file
  std::string make;    // a shell command that makes `file` from names.zip, or empty
  std::string file;    // the file scanned
  std::string prefix;  // what the members' names begin with
};

void PrintTo(const ZipWay& way, std::ostream* out) { *out << way.label; }

class ZipNamesFlaggedUtf8 : public ArchiveTest<ZipWay> {};

// Entries flagged as named in UTF-8 whose names are not keep the bytes they are stored under,
// each its own name, whichever way the zip is read: never the empty name the archive library
// gives them. One comes after a member of several MiB, which the stream passes in many blocks.
TEST_P(ZipNamesFlaggedUtf8, KeepTheBytesTheyAreStoredUnder) {
  const ZipWay& way = GetParam();
  TempDirectory scratch("formatprobe-zip-names");
  ASSERT_TRUE(scratch.Made());
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"./c1\xC2\x85\x9B.png", fixtures::Png()},  // a C1 character, then a stray byte
      {"bad\xFF.tif", fixtures::Tiff()},         {"also\xFE.png", fixtures::Png()},
      {"good\xC3\xA9.tif", fixtures::Tiff()},    {"big.bin", Noise(3 << 20, 7)},
      {"cut\xE2\x82.jpg", fixtures::Jpeg()},
  };
  const Bytes zip = hostile::StoredZip(files, 0x800);
  scratch.Write("names.zip", zip);
  if (!way.make.empty()) {
    ASSERT_TRUE(Shell(scratch.Directory(), way.make)) << way.make;
  }
  Scanned scanned;
  const auto keep = [&](const fpscan::ArchiveMember& member) { scanned.members.push_back(member); };
  fpscan::ArchiveLimits limits;
  limits.depth = 2;
  if (way.block == 0) {
    scanned.scan = fpscan::ScanArchivePath(scratch.Path(way.file), keep, limits);
  } else {
    std::ifstream in(scratch.Path(way.file), std::ios::binary);
    MemoryBlocks stream(Bytes(std::istreambuf_iterator<char>(in), {}), way.block);
    scanned.scan = fpscan::ScanArchiveStream(stream, keep, limits);
  }
  EXPECT_EQ(scanned.scan.error, "");
  std::vector<std::string> names;
  for (const fpscan::ArchiveMember& member : scanned.members) {
    if (member.name.empty() || member.name.back() == '#') {
      names.push_back("");  // a name lost
    } else if (member.name.compare(0, way.prefix.size(), way.prefix) == 0) {
      names.push_back(member.name.substr(way.prefix.size()));
    }
  }
  std::vector<std::string> expected;
  for (const auto& file : files) expected.push_back(file.first);
  EXPECT_EQ(names, expected);
  for (const fpscan::ArchiveMember& member : scanned.members) {
    for (const auto& [name, data] : files) {
      if (member.name == way.prefix + name) ExpectAnswerOf(member, data, name);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Made, ZipNamesFlaggedUtf8,
    ::testing::Values(ZipWay{"file", 0, "", "names.zip", ""},
                      ZipWay{"pipe", 65536, "", "names.zip", ""},
                      ZipWay{"stream of 7-byte blocks", 7, "", "names.zip", ""},
                      ZipWay{"stream of 1 MiB blocks", 1 << 20, "", "names.zip", ""},
                      ZipWay{"gzip file", 0, "gzip -nk names.zip", "names.zip.gz", ""},
                      ZipWay{"gzip stream", 65536, "gzip -nk names.zip", "names.zip.gz", ""},
                      ZipWay{"member of a tar", 0, "bsdtar -cf names.tar names.zip", "names.tar",
                             "names.zip#"},
                      ZipWay{"member of a tar on a pipe", 65536, "bsdtar -cf names.tar names.zip",
                             "names.tar", "names.zip#"},
                      ZipWay{"member of a zip", 0, "zip -q -0 -X outer.zip names.zip", "outer.zip",
                             "names.zip#"}),
    [](const ::testing::TestParamInfo<ZipWay>& info) {
      return test_names::FromLabel(info.param.label);
    });

// A zip of one stored entry `data` whose local header and directory entry declare `declared`
// bytes once stored.
Bytes DeclaringMore(const std::string& name, const Bytes& data, std::uint32_t declared) {
  Bytes zip = hostile::StoredZip({{name, data}}, 0);
  const auto put = [&zip](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<unsigned char>(value >> (8 * i));
  };
  put(22, declared);  // the local header's size once stored
  const std::size_t directory = 30 + name.size() + data.size();
  put(directory + 24, declared);
  return zip;
}

// A member whose data ends before the size its header declares is an error that says both, with
// the size of what it holds: no zeros are made up for the rest, nor handed to a reader of an
// archive inside it (which once read gigabytes of them). A sparse member's holes count against
// the limits as the bytes they give, and only so many of them are read as an inner archive.
TEST(ArchiveScan, MembersThatDeclareMoreThanTheyHoldMakeNothingUp) {
  if (!fpscan::ArchivesSupported()) GTEST_SKIP() << fpscan::ArchiveSupportText();
  TempDirectory scratch("formatprobe-declared");
  ASSERT_TRUE(scratch.Made());
  const Bytes zipStart = {'P', 'K', 3, 4, 20, 0, 0, 0};  // an archive's first bytes, and no more
  const struct {
    std::string name;
    Bytes data;
    std::uint32_t declared;
  } cases[] = {
      {"plain.bin", fixtures::Text("hello"), 1u << 30},
      {"inner.zip", zipStart, 0xFFFFFFF0u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scanned scanned =
        ScanPath(scratch.Write("d.zip", DeclaringMore(c.name, c.data, c.declared)));
    ASSERT_EQ(scanned.members.size(), 1u);
    const fpscan::ArchiveMember& member = scanned.members[0];
    EXPECT_EQ(member.name, c.name);
    EXPECT_EQ(member.size, static_cast<long long>(c.data.size()));
    EXPECT_NE(member.error.find(std::to_string(c.data.size())), std::string::npos) << member.error;
    EXPECT_NE(member.error.find(std::to_string(c.declared)), std::string::npos) << member.error;
  }

  // A 16 GiB sparse file that begins as a zip, in a tar of a few KB.
  scratch.Write("sparse.img", zipStart);
  ASSERT_TRUE(Shell(scratch.Directory(),
                    "truncate -s 16G sparse.img && tar --sparse -cf sparse.tar sparse.img"));
  fpscan::ArchiveLimits limits;
  limits.depth = 2;
  limits.maxBytes = 32 << 20;
  std::vector<fpscan::ArchiveMember> members;
  fpscan::ArchiveScan scan = fpscan::ScanArchivePath(
      scratch.Path("sparse.tar"), [&](const fpscan::ArchiveMember& m) { members.push_back(m); },
      limits);
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members.back().name, "sparse.img");
  EXPECT_NE(members.back().error.find("more than 33554432 bytes read"), std::string::npos)
      << members.back().error;
  // Without a limit, the holes handed to the inner zip reader end it.
  members.clear();
  limits.maxBytes = 0;
  scan = fpscan::ScanArchivePath(
      scratch.Path("sparse.tar"), [&](const fpscan::ArchiveMember& m) { members.push_back(m); },
      limits);
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members.back().name, "sparse.img");
  EXPECT_NE(members.back().error.find("holes of more than"), std::string::npos)
      << members.back().error;
}

TEST(ArchiveScan, SaysWhetherItWasBuiltWithLibarchive) {
  const std::string text = fpscan::ArchiveSupportText();
  if (fpscan::ArchivesSupported()) {
    EXPECT_EQ(text.rfind("libarchive ", 0), 0u) << text;
  } else {
    EXPECT_NE(text.find("without libarchive"), std::string::npos) << text;
  }
}

}  // namespace
