// Turns packed header bytes into a naturally aligned record, as a layout string describes.
//
// Layout: a byte-order sign ('+' or '-'), then fields, each a type letter with an optional
// repeat count in brackets ("b[16]"); space, tab, line feed and carriage return between fields
// are skipped. Letters: B/b byte, W/w 16-bit, L/l 32-bit (in the layout's order), F 32-bit
// float and D 64-bit float (fixed orders), P/p skips a source byte. A zero count skips the
// field whatever its letter. Each stored field is aligned to its size by destination address.
#ifndef FORMATPROBE_DECODE_UNPACK_RECORD_H
#define FORMATPROBE_DECODE_UNPACK_RECORD_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "byte_order.h"

namespace formatprobe {

struct LayoutField {
  char letter;          // '\0' at the end of the layout
  std::uint16_t count;  // the repeat count, wrapped to 16 bits
  const char* next;     // where the next field starts
};

constexpr bool IsLayoutBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the field at `c`, a letter and its count, after the blanks before it. The count is the
// number between "[" and "]"; it ends at "]" (consumed), at the end of the layout, or at any
// other character, which begins the next field.
constexpr LayoutField NextLayoutField(const char* c) {
  while (IsLayoutBlank(*c)) ++c;
  if (*c == '\0') return {'\0', 0, c};
  const char letter = *c++;
  std::uint16_t count = 1;
  if (*c == '[') {
    ++c;
    count = 0;
    for (; *c >= '0' && *c <= '9'; ++c) count = static_cast<std::uint16_t>(count * 10 + (*c - '0'));
    if (*c == ']') ++c;
  }
  return {letter, count, c};
}

// Bytes a field of `letter` stores (and its alignment); 0 for the skipping letter P; -1 for a
// letter outside the table.
constexpr int StoredSize(char letter) {
  switch (letter) {
    case 'B':
    case 'b':
      return 1;
    case 'W':
    case 'w':
      return 2;
    case 'L':
    case 'l':
    case 'F':
      return 4;
    case 'D':
      return 8;
    case 'P':
    case 'p':
      return 0;
    default:
      return -1;
  }
}

// The record size UnpackRecord answers for `layout` into a destination aligned for its widest
// field, given source and room enough; 0 for a layout it rejects.
constexpr int LayoutRecordSize(const char* layout) {
  if (layout[0] != '+' && layout[0] != '-') return 0;
  int at = 0;
  for (LayoutField field = NextLayoutField(layout + 1); field.letter != '\0';
       field = NextLayoutField(field.next)) {
    if (field.count == 0) continue;
    const int size = StoredSize(field.letter);
    if (size < 0) return 0;
    if (size == 0) continue;
    at = (at + size - 1) / size * size + size * field.count;
  }
  return at;
}

// Answers the bytes spanned from the destination's start to the end of the last field stored;
// 0 for a bad sign, a letter outside the table, or a field that would read past sourceLength
// or write past destinationCapacity. Fields stored before the failing one stay stored, and no
// byte outside either buffer is touched.
int UnpackRecord(const char* layout, const unsigned char* source, int sourceLength,
                 void* destination, int destinationCapacity);

// --- Layouts compiled ahead of time ---------------------------------------------------------
//
// The detectors' layouts are constant, so the walk over the string can be done once, by the
// compiler: CompileLayout turns a layout into runs of like fields that lie back to back in both
// the source and the record, and UnpackCompiled stores them with straight-line code. For a
// well-formed layout, a source holding its bytes and a destination aligned for its widest
// field, the record is byte for byte what UnpackRecord stores.

// Fields of one letter, back to back in the source and in the record.
struct LayoutRun {
  char letter;      // 'B', 'W', 'L', 'F' or 'D'
  int count;        // how many fields
  int source;       // offset of the first field's source bytes
  int destination;  // offset of the first stored field
};

constexpr int kMaxLayoutRuns = 48;

struct CompiledLayout {
  bool valid;  // a byte-order sign, only letters of the table, at most kMaxLayoutRuns runs
  char sign;   // '+' or '-'
  int runCount;
  LayoutRun runs[kMaxLayoutRuns];
  int sourceBytes;  // source bytes the layout consumes, skipped ones included
  int recordBytes;  // what UnpackRecord answers for it
  int alignment;    // of the widest stored field; 1 when nothing is stored
};

constexpr char CanonicalLetter(char letter) {
  return letter == 'b' ? 'B' : letter == 'w' ? 'W' : letter == 'l' ? 'L' : letter;
}

constexpr CompiledLayout CompileLayout(const char* layout) {
  CompiledLayout plan{};
  plan.alignment = 1;
  if (layout[0] != '+' && layout[0] != '-') return plan;
  plan.sign = layout[0];
  int source = 0;
  int at = 0;
  for (LayoutField field = NextLayoutField(layout + 1); field.letter != '\0';
       field = NextLayoutField(field.next)) {
    if (field.count == 0) continue;
    const int size = StoredSize(field.letter);
    if (size < 0) return plan;
    const int count = field.count;
    if (size == 0) {
      source += count;
      continue;
    }
    const int aligned = (at + size - 1) / size * size;
    const char letter = CanonicalLetter(field.letter);
    LayoutRun* last = plan.runCount > 0 ? &plan.runs[plan.runCount - 1] : nullptr;
    if (last != nullptr && last->letter == letter && last->source + last->count * size == source &&
        last->destination + last->count * size == aligned) {
      last->count += count;
    } else {
      if (plan.runCount == kMaxLayoutRuns) return plan;
      plan.runs[plan.runCount++] = {letter, count, source, aligned};
    }
    source += count * size;
    at = aligned + count * size;
    if (size > plan.alignment) plan.alignment = size;
  }
  plan.sourceBytes = source;
  plan.recordBytes = at;
  plan.valid = true;
  return plan;
}

template <const CompiledLayout& Plan, int Index>
inline void StoreLayoutRun(const unsigned char* source, unsigned char* destination) {
  constexpr LayoutRun run = Plan.runs[Index];
  const unsigned char* from = source + run.source;
  unsigned char* to = destination + run.destination;
  if constexpr (run.letter == 'B') {
    std::memcpy(to, from, static_cast<std::size_t>(run.count));
  } else {
    for (int i = 0; i < run.count; ++i) {
      if constexpr (run.letter == 'W') {
        const std::uint16_t value = ReadU16(from + 2 * i, Plan.sign);
        std::memcpy(to + 2 * i, &value, sizeof value);
      } else if constexpr (run.letter == 'L') {
        const std::uint32_t value = ReadU32(from + 4 * i, Plan.sign);
        std::memcpy(to + 4 * i, &value, sizeof value);
      } else if constexpr (run.letter == 'F') {
        const std::uint32_t bits = ReadU32(from + 4 * i, kMostSignificantFirst);
        std::memcpy(to + 4 * i, &bits, sizeof bits);
      } else {
        static_assert(run.letter == 'D', "a stored letter");
        const std::uint64_t bits = std::uint64_t{ReadU32(from + 8 * i + 4, kMostSignificantFirst)}
                                       << 32 |
                                   ReadU32(from + 8 * i, kMostSignificantFirst);
        std::memcpy(to + 8 * i, &bits, sizeof bits);
      }
    }
  }
}

template <const CompiledLayout& Plan, int... Index>
inline void StoreLayoutRuns(const unsigned char* source, unsigned char* destination,
                            std::integer_sequence<int, Index...>) {
  (StoreLayoutRun<Plan, Index>(source, destination), ...);
}

// Stores what UnpackRecord(layout, source, Plan.sourceBytes, &record, sizeof record) stores,
// for Plan = CompileLayout(layout). `source` holds at least Plan.sourceBytes bytes.
template <const CompiledLayout& Plan, typename Record>
inline void UnpackCompiled(const unsigned char* source, Record& record) {
  static_assert(Plan.valid, "a layout UnpackRecord accepts, in at most kMaxLayoutRuns runs");
  static_assert(sizeof(Record) >= static_cast<std::size_t>(Plan.recordBytes), "room enough");
  static_assert(alignof(Record) >= static_cast<std::size_t>(Plan.alignment), "aligned record");
  StoreLayoutRuns<Plan>(source, reinterpret_cast<unsigned char*>(&record),
                        std::make_integer_sequence<int, Plan.runCount>{});
}

}  // namespace formatprobe

#endif  // FORMATPROBE_DECODE_UNPACK_RECORD_H
