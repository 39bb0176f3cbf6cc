// DROID's CSV export: its 18 columns in its order, every field between double quotes (a quote
// inside doubled), rows ended by CR LF, as archivists' tools that read DROID's profiles take
// them. The values are written as DROID writes them: file: URIs percent-encoded, folders ending
// in "/", members of containers as SCHEME:CONTAINER-URI!/MEMBER.
#ifndef FORMATPROBE_RECORDS_DROID_H
#define FORMATPROBE_RECORDS_DROID_H

#include <string>
#include <string_view>

namespace cli {

// One row. Text fields are written as given (bytes that are not UTF-8 escaped as \xHH); a
// number below 0 is an empty field.
struct DroidRow {
  long long id = 0;
  long long parentId = -1;  // -1: none (a top-level resource)
  std::string uri;
  std::string filePath;
  std::string name;
  const char* method = "";  // "Signature", "Extension", "Container" or ""
  const char* status = "Done";
  long long size = -1;
  const char* type = "File";  // "File", "Folder" or "Container"
  std::string ext;
  std::string lastModified;  // "2022-01-09T15:27:07", or ""
  bool extensionMismatch = false;
  std::string hash;
  long long formatCount = -1;
  std::string puid;
  std::string mimeType;
  std::string formatName;
  std::string formatVersion;
};

// The hash column's name: "HASH" without digests, else the digest's as DROID names it
// ("MD5_HASH", "SHA1_HASH", "SHA256_HASH", "SHA512_HASH", "CRC32_HASH"); `index` is the
// digest's index among FORMATPROBE_SCAN_HASH_*, or -1 for none.
std::string DroidHashColumn(int index);

// The header row, with its CR LF.
std::string DroidHeader(int hashIndex);

// Appends the row and its CR LF.
void AppendDroidRow(std::string& out, const DroidRow& row);

// `path` (absolute) percent-encoded as a URI's path, as in "file:" + FileUriPath(path): every
// byte but the unreserved ones, "/" and the sub-delimiters a path keeps is written %HH.
std::string UriPath(std::string_view path);

}  // namespace cli

#endif
