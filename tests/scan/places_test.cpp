// Where each web-archive record is stored, as an index gives it: the offset and length that
// read it back alone, from a file and from a pipe alike; and no place where the bytes do not
// give a record one of its own (a file compressed whole, records sharing a gzip member, another
// compression, a record written in segments, a record cut short).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "formatprobe_scan.h"
#include "temp_directory.h"
#ifdef FORMATPROBE_SCAN_HAVE_WEB
#include "gzipped.h"
#endif

namespace {

// `extra` holds whole header lines, each with its own line end, as it is pasted between two
// others. The record ID is made from the URI, which lets a later segment name its first one. The
// two closing line ends are part of the result, so its size() is the full stored length that the
// tests expect.
std::string Warc(const std::string& type, const std::string& uri, const std::string& block,
                 const std::string& contentType, const std::string& extra = "") {
  std::string record = "WARC/1.0\r\nWARC-Type: " + type + "\r\nWARC-Target-URI: " + uri +
                       "\r\nWARC-Record-ID: <urn:uuid:" + uri + ">\r\n" + extra +
                       "WARC-Date: 2026-01-02T03:04:05Z\r\nContent-Type: " + contentType +
                       "\r\nContent-Length: " + std::to_string(block.size()) + "\r\n\r\n";
  return record + block + "\r\n\r\n";
}

// Two lengths are nested here: the HTTP one counts the body, while the WARC one that Warc adds
// counts the HTTP headers and the body together.
std::string Response(const std::string& uri, const std::string& body) {
  return Warc("response", uri,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body,
              "application/http; msgtype=response");
}

// The records of one small crawl, as its writer puts them one after another: a request (no
// record of its own in a scan), two responses, a revisit, a resource.
std::vector<std::string> Records() {
  // The order is fixed: Expected names its members in this sequence and skips the request at the
  // front. The response and the revisit share a URI, so only their places tell them apart. The
  // 70000-byte body makes the file larger than the 65536 bytes a Linux pipe holds by default.
  return {
      Warc("request", "http://a.example/x.txt", "GET /x.txt HTTP/1.1\r\n\r\n",
           "application/http; msgtype=request"),
      Response("http://a.example/x.txt", "some text\n"),
      Response("http://a.example/y.txt", std::string(70000, 'y')),
      Warc("revisit", "http://a.example/x.txt", "HTTP/1.1 200 OK\r\n\r\n",
           "application/http; msgtype=response",
           "WARC-Refers-To-Target-URI: http://a.example/x.txt\r\n"),
      Warc("resource", "file:///notes.txt", "plain notes\n", "text/plain"),
  };
}

// Where one member lies in the file as stored, compressed bytes included. Both numbers are -1 when
// the record has no place.
struct Place {
  std::string member;
  long long offset;
  long long length;
};

// Lets EXPECT_EQ compare whole vectors, so a missing, extra or reordered record fails as surely as
// a wrong number.
bool operator==(const Place& a, const Place& b) {
  return a.member == b.member && a.offset == b.offset && a.length == b.length;
}

// GoogleTest finds this by its name and argument type, so it must stay in the namespace of Place;
// failures then read as "member @offset+length" instead of a dump of bytes.
void PrintTo(const Place& place, std::ostream* out) {
  *out << place.member << " @" << place.offset << "+" << place.length;
}

// Reads the scan to its end and closes it, so the caller must not use it afterwards. Members are
// returned in the order the scan gives them.
std::vector<Place> PlacesOf(formatprobe_scan* scan) {
  std::vector<Place> places;
  formatprobe_scan_record record;
  while (formatprobe_scan_next(scan, &record, 1) == 1) {
    if (record.member == nullptr) {
      // The archive file's own record is no part of an archive, so it must carry -1 for both; it
      // is checked here and left out of the result.
      EXPECT_EQ(record.offset, -1);
      EXPECT_EQ(record.length, -1);
      continue;
    }
    places.push_back(
        {std::string(record.member, record.member_length), record.offset, record.length});
  }
  formatprobe_scan_close(scan);
  return places;
}

// The init has to come before the flags are set, since it fills the whole structure with defaults.
formatprobe_scan_options Archives() {
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  options.flags = FORMATPROBE_SCAN_ARCHIVES;
  return options;
}

// The records' places from the file, and from a pipe of the same bytes.
std::pair<std::vector<Place>, std::vector<Place>> ScanBoth(const std::string& bytes,
                                                           const char* name) {
  TempDirectory directory("formatprobe-places");
  EXPECT_TRUE(directory.Made());
  directory.Write(name, std::vector<unsigned char>(bytes.begin(), bytes.end()));
  const formatprobe_scan_options options = Archives();
  std::vector<Place> fromFile =
      PlacesOf(formatprobe_scan_open_path(directory.Path(name).c_str(), &options));
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  // The pipe has to be filled while the scan reads it. Writing everything first on this thread
  // would block once the pipe was full, with no reader yet to empty it.
  std::thread writer([&bytes, &ends] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      // A write to a pipe may take fewer bytes than offered, so the loop goes on from where the
      // last one stopped.
      const ssize_t wrote = write(ends[1], bytes.data() + at, bytes.size() - at);
      if (wrote <= 0) break;
      at += static_cast<std::size_t>(wrote);
    }
    // Closing the write end is what gives the reader its end of file; without it the scan would go
    // on waiting for more bytes.
    close(ends[1]);
  });
  std::vector<Place> fromPipe = PlacesOf(formatprobe_scan_open_fd(ends[0], name, &options));
  // The thread uses `bytes` and `ends` by reference, so it must end before this function returns.
  // Joining before the read end is closed also keeps a writer still at work from being stopped by
  // SIGPIPE.
  writer.join();
  close(ends[0]);
  return {fromFile, fromPipe};
}

// Each record's place, by the lengths of the records the file holds in order (the request,
// first, has no record of its own): `stored[i]` is how many bytes the i-th record takes.
std::vector<Place> Expected(const std::vector<std::size_t>& stored) {
  // `stored` needs five entries, one more than there are members. With {100, 200, 300, 50, 60} the
  // places are 100+200, 300+300, 600+50 and 650+60: the request only moves the first offset.
  const std::vector<std::string> members = {"http://a.example/x.txt", "http://a.example/y.txt",
                                            "http://a.example/x.txt", "file:///notes.txt"};
  std::vector<Place> places;
  long long offset = static_cast<long long>(stored[0]);
  for (std::size_t i = 0; i < members.size(); ++i) {
    places.push_back({members[i], offset, static_cast<long long>(stored[i + 1])});
    offset += static_cast<long long>(stored[i + 1]);
  }
  return places;
}

std::vector<Place> Unplaced() {
  // The zeros serve only to get the four member names in order; the loop then replaces every
  // offset and length.
  std::vector<Place> places = Expected({0, 0, 0, 0, 0});
  for (Place& place : places) place.offset = place.length = -1;
  return places;
}

TEST(RecordPlaces, APlainWarcGivesEachRecordsStartAndLengthThroughItsLineEnds) {
  std::string file;
  std::vector<std::size_t> stored;
  for (const std::string& record : Records()) {
    file += record;
    stored.push_back(record.size());
  }
  // Blank lines a writer left after a record are that record's too: the next begins after them.
  file.insert(stored[0] + stored[1], "\r\n");
  // The extra line end went in after the second record, and this sum must follow that insertion,
  // which needs the old size. With records of 100 and 200 bytes it goes in at 300; the first
  // response then takes 202 bytes and the next begins at 302.
  stored[1] += 2;
  const auto [fromFile, fromPipe] = ScanBoth(file, "crawl.warc");
  EXPECT_EQ(fromFile, Expected(stored));
  EXPECT_EQ(fromPipe, Expected(stored));
}

#ifdef FORMATPROBE_SCAN_HAVE_WEB
using scan_tests::Gzipped;

// Gzip members put one after another form a valid gzip file. The expected offsets and lengths are
// therefore sums of compressed sizes, not positions in the decompressed text.
TEST(RecordPlaces, AGzipMemberPerRecordGivesEachRecordsMember) {
  std::string file;
  std::vector<std::size_t> stored;
  for (const std::string& record : Records()) {
    const std::string member = Gzipped(record);
    file += member;
    stored.push_back(member.size());
  }
  const auto [fromFile, fromPipe] = ScanBoth(file, "crawl.warc.gz");
  EXPECT_EQ(fromFile, Expected(stored));
  EXPECT_EQ(fromPipe, Expected(stored));
}

TEST(RecordPlaces, RecordsWithoutAGzipMemberOfTheirOwnHaveNoPlace) {
  const std::vector<std::string> records = Records();
  std::string whole;
  for (const std::string& record : records) whole += record;
  {
    SCOPED_TRACE("a file compressed whole");
    // With one member for the whole file, no record can be read back alone from an offset, so the
    // names come back without places.
    const auto [fromFile, fromPipe] = ScanBoth(Gzipped(whole), "crawl.warc.gz");
    EXPECT_EQ(fromFile, Unplaced());
    EXPECT_EQ(fromPipe, Unplaced());
  }
  {
    SCOPED_TRACE("two records in one member, then one member each");
    // The request has a member to itself and the two responses share the next. stored[0] is the
    // size of both members together, which is where the revisit's member begins.
    std::string file = Gzipped(records[0]) + Gzipped(records[1] + records[2]);
    std::vector<std::size_t> stored = {file.size()};
    for (std::size_t i = 3; i < records.size(); ++i) {
      file += Gzipped(records[i]);
      stored.push_back(Gzipped(records[i]).size());
    }
    // The first two entries, the responses that share a member, keep their -1. From index 2 on,
    // stored[i - 1] is the matching size: expected[2], the revisit, takes stored[1], and
    // expected[3], the resource, takes stored[2].
    std::vector<Place> expected = Unplaced();
    long long offset = static_cast<long long>(stored[0]);
    for (std::size_t i = 2; i < expected.size(); ++i) {
      expected[i].offset = offset;
      expected[i].length = static_cast<long long>(stored[i - 1]);
      offset += expected[i].length;
    }
    const auto [fromFile, fromPipe] = ScanBoth(file, "crawl.warc.gz");
    EXPECT_EQ(fromFile, expected);
    EXPECT_EQ(fromPipe, expected);
  }
}
#endif

#ifdef FORMATPROBE_SCAN_HAVE_WEB
// An ARC file's records (its version block no record of its own), plain and a gzip member each.
TEST(RecordPlaces, ArcRecordsHaveTheirPlacesToo) {
  // The length field counts the body, but the stored record also includes its header line and the
  // closing newline; the expected lengths below cover all three.
  const auto record = [](const std::string& url, const std::string& body) {
    return url + " 192.0.2.7 20260102030405 text/plain " + std::to_string(body.size()) + "\n" +
           body + "\n";
  };
  const std::string block =
      "1 1 Test crawler\nURL IP-address Archive-date Content-type "
      "Archive-length\n";
  const std::vector<std::string> records = {
      record("filedesc://crawl.arc", block),
      record("http://a.example/x.txt",
             "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nsome text\n"),
      record("ftp://a.example/y.txt", std::string(3000, 'y')),
  };
  for (const bool gzipped : {false, true}) {
    SCOPED_TRACE(gzipped ? "arc.gz" : "arc");
    std::string file;
    std::vector<Place> expected;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::string stored = gzipped ? Gzipped(records[i]) : records[i];
      // The version block gets no expected entry, yet its bytes are still added to the file, so
      // the first real record starts after it.
      if (i > 0) {
        // The member's name is the URL, the text before the first space of the header line. The
        // offset is the size of the file so far, so this has to run before the record is appended.
        expected.push_back({records[i].substr(0, records[i].find(' ')),
                            static_cast<long long>(file.size()),
                            static_cast<long long>(stored.size())});
      }
      file += stored;
    }
    const auto [fromFile, fromPipe] = ScanBoth(file, gzipped ? "crawl.arc.gz" : "crawl.arc");
    EXPECT_EQ(fromFile, expected);
    EXPECT_EQ(fromPipe, expected);
  }
}
#endif

TEST(RecordPlaces, SegmentedAndCutRecordsHaveNoPlace) {
  // The first of two segments. Its record ID comes from the URI and is the one the continuation
  // gives as its origin, which ties the two together.
  const std::string first =
      Warc("response", "http://a.example/s.bin", "HTTP/1.1 200 OK\r\n\r\nfirst half ",
           "application/http; msgtype=response", "WARC-Segment-Number: 1\r\n");
  const std::string second = Warc("continuation", "http://a.example/s.bin", "second half",
                                  "application/http; msgtype=response",
                                  "WARC-Segment-Origin-ID: <urn:uuid:http://a.example/s.bin>\r\n"
                                  "WARC-Segment-Number: 2\r\nWARC-Segment-Total-Length: 42\r\n");
  const std::string whole = Response("http://a.example/w.txt", "whole\n");
  const std::string cut = Response("http://a.example/cut.txt", std::string(500, 'c'));
  // The 100 bytes removed are the four of the closing line ends and 96 of the body, leaving 404 of
  // 500 while both Content-Length headers still promise the whole. The cut record has to come
  // last, or the next record's bytes would fill the gap.
  const std::string file = first + second + whole + cut.substr(0, cut.size() - 100);
  const auto [fromFile, fromPipe] = ScanBoth(file, "crawl.warc");
  // Four records are stored but three are expected, as the continuation gives none of its own. Its
  // bytes still count: the whole record's offset is the sum of both segments, so records without a
  // place must not shift or remove the places after them.
  const std::vector<Place> expected = {
      {"http://a.example/s.bin", -1, -1},
      {"http://a.example/w.txt", static_cast<long long>(first.size() + second.size()),
       static_cast<long long>(whole.size())},
      {"http://a.example/cut.txt", -1, -1},
  };
  EXPECT_EQ(fromFile, expected);
  EXPECT_EQ(fromPipe, expected);
}

}  // namespace
