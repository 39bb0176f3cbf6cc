// The pipe that reads web-archive records on a thread of its own: records come out in order,
// batched or not; a payload that begins as an archive is handed out, its bytes in order, before
// its record; what is not read of it is drained; a reader that throws has its exception thrown
// on the asking thread; and a pipe left in the middle of a payload ends.
#include "record_pipe.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#ifdef FORMATPROBE_SCAN_HAVE_WEB

namespace {

// A stream of records named r0, r1, ...: each shows its payload to the pipe in pieces of
// `piece` bytes. The payloads are text, but those in `zips`, which begin as a zip.
struct FakeRecords {
  std::size_t count;
  std::vector<std::size_t> zips;
  std::size_t zipLength = 40000;
  std::size_t piece = 1000;
  std::size_t throwAt = static_cast<std::size_t>(-1);
  fpscan::RecordPipe* pipe = nullptr;
  std::size_t next = 0;

  static std::string ZipPayload(std::size_t length) {
    std::string payload = "PK\3\4";
    for (std::size_t i = payload.size(); i < length; ++i)
      payload += static_cast<char>('a' + i % 26);
    return payload;
  }

  bool Read(fpscan::ArchiveMember& member) {
    if (next == throwAt) throw std::bad_alloc();
    if (next == count) return false;
    member.name = "r" + std::to_string(next);
    bool zip = false;
    for (std::size_t z : zips) zip = zip || z == next;
    const std::string payload = zip ? ZipPayload(zipLength) : "text of " + member.name;
    ++next;
    pipe->Begin(member.name);
    for (std::size_t at = 0; at < payload.size(); at += piece) {
      const std::string part = payload.substr(at, piece);
      pipe->Piece(reinterpret_cast<const unsigned char*>(part.data()), part.size());
    }
    pipe->End(std::string());
    member.size = static_cast<long long>(payload.size());
    return true;
  }
};

std::string ReadAll(fpscan::RecordPipe& pipe) {
  std::string bytes;
  const unsigned char* data = nullptr;
  long long length;
  while ((length = pipe.Next(&data)) > 0) bytes.append(reinterpret_cast<const char*>(data), length);
  EXPECT_EQ(length, 0) << pipe.Error();
  return bytes;
}

TEST(RecordPipe, HandsOutRecordsAndArchivePayloadsInOrder) {
  struct Case {
    const char* label;
    std::size_t zipLength;
    std::size_t piece;
  };
  // A payload longer than the head that tells its kind, in small pieces and in one; and one
  // shorter than that head, told at its end.
  for (const Case& c :
       {Case{"long, small pieces", 100000, 1000}, Case{"long, one piece", 100000, 1u << 20},
        Case{"shorter than the head", 300, 7}}) {
    SCOPED_TRACE(c.label);
    FakeRecords records{200, {2, 150}};
    records.zipLength = c.zipLength;
    records.piece = c.piece;
    fpscan::RecordPipe pipe(
        [&records](fpscan::ArchiveMember& member) { return records.Read(member); });
    records.pipe = &pipe;
    std::vector<std::string> names;
    for (;;) {
      const fpscan::RecordPipe::Step step = pipe.Advance();
      if (step == fpscan::RecordPipe::Step::kEnd) break;
      if (step == fpscan::RecordPipe::Step::kArchive) {
        EXPECT_STREQ(pipe.Kind().name, "zip");
        names.push_back("archive " + pipe.Name());
        EXPECT_EQ(ReadAll(pipe), FakeRecords::ZipPayload(c.zipLength));
        ASSERT_EQ(pipe.FinishRecord(), fpscan::RecordPipe::Step::kRecord);
      }
      names.push_back(pipe.Record().name);
    }
    ASSERT_EQ(names.size(), 202u);
    for (std::size_t i = 0, record = 0; i < names.size(); ++i, ++record) {
      if (record == 2 || record == 150) {
        EXPECT_EQ(names[i], "archive r" + std::to_string(record));
        ++i;
      }
      EXPECT_EQ(names[i], "r" + std::to_string(record));
    }
  }
}

TEST(RecordPipe, APayloadLeftUnreadIsDrainedAndTheRecordsGoOn) {
  FakeRecords records{5, {1}};
  records.zipLength = 1 << 20;
  fpscan::RecordPipe pipe(
      [&records](fpscan::ArchiveMember& member) { return records.Read(member); });
  records.pipe = &pipe;
  ASSERT_EQ(pipe.Advance(), fpscan::RecordPipe::Step::kRecord);
  ASSERT_EQ(pipe.Advance(), fpscan::RecordPipe::Step::kArchive);
  const unsigned char* data = nullptr;
  EXPECT_GT(pipe.Next(&data), 0);  // the head
  EXPECT_GT(pipe.Next(&data), 0);  // one piece after it
  ASSERT_EQ(pipe.FinishRecord(), fpscan::RecordPipe::Step::kRecord);
  EXPECT_EQ(pipe.Record().name, "r1");
  EXPECT_EQ(pipe.Record().size, 1 << 20);
  for (const char* name : {"r2", "r3", "r4"}) {
    ASSERT_EQ(pipe.Advance(), fpscan::RecordPipe::Step::kRecord);
    EXPECT_EQ(pipe.Record().name, name);
  }
  EXPECT_EQ(pipe.Advance(), fpscan::RecordPipe::Step::kEnd);
}

// A reader that runs out of memory on the pipe's thread: the records before are handed out,
// then the exception is thrown where the scan catches it, and the records end.
TEST(RecordPipe, WhatTheReaderThrowsIsThrownOnTheAskingThread) {
  FakeRecords records{10, {}};
  records.throwAt = 3;
  fpscan::RecordPipe pipe(
      [&records](fpscan::ArchiveMember& member) { return records.Read(member); });
  records.pipe = &pipe;
  for (const char* name : {"r0", "r1", "r2"}) {
    ASSERT_EQ(pipe.Advance(), fpscan::RecordPipe::Step::kRecord);
    EXPECT_EQ(pipe.Record().name, name);
  }
  EXPECT_THROW(pipe.Advance(), std::bad_alloc);
  EXPECT_EQ(pipe.Advance(), fpscan::RecordPipe::Step::kEnd);
}

// Given up in the middle of a payload (the scan closed): the pipe ends, its thread with it.
TEST(RecordPipe, EndsWhenGivenUpInTheMiddleOfAPayload) {
  for (int pulled = 0; pulled < 3; ++pulled) {
    FakeRecords records{3, {0}};
    records.zipLength = 1 << 20;
    auto pipe = std::make_unique<fpscan::RecordPipe>(
        [&records](fpscan::ArchiveMember& member) { return records.Read(member); });
    records.pipe = pipe.get();
    ASSERT_EQ(pipe->Advance(), fpscan::RecordPipe::Step::kArchive);
    const unsigned char* data = nullptr;
    for (int i = 0; i < pulled; ++i) EXPECT_GT(pipe->Next(&data), 0);
    pipe.reset();
  }
}

}  // namespace

#endif
