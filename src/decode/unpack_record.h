// Turns packed header bytes into a naturally aligned record, as a layout string describes.
//
// Layout: a byte-order sign ('+' or '-'), then fields, each a type letter with an optional
// repeat count in brackets ("b[16]"); space, tab, line feed and carriage return between fields
// are skipped. Letters: B/b byte, W/w 16-bit, L/l 32-bit (in the layout's order), F 32-bit
// float and D 64-bit float (fixed orders), P/p skips a source byte. A zero count skips the
// field whatever its letter. Each stored field is aligned to its size by destination address.
#ifndef FORMATPROBE_DECODE_UNPACK_RECORD_H
#define FORMATPROBE_DECODE_UNPACK_RECORD_H

#include <cstdint>

namespace formatprobe {

struct LayoutField {
  char letter;          // '\0' at the end of the layout
  std::uint16_t count;  // the repeat count, wrapped to 16 bits
  const char* next;     // where the next field specification starts
};

constexpr bool IsLayoutBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the field specification at `c`, after the blanks before it. The count is the number
// between "[" and "]"; it ends at "]" (consumed), at the end of the layout, or at any other
// character, which begins the next field.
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

}  // namespace formatprobe

#endif  // FORMATPROBE_DECODE_UNPACK_RECORD_H
