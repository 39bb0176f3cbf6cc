/*
 * Builds the CSV rows for loose files, archive members and the folders above them, numbering them
 * all from one counter. The constructor fixes the working directory, the walked roots and the hash
 * column; each item then goes through one method, which finds or reserves its parent's ID,
 * composes its URI and path, and appends the finished row. Three pieces of state carry over
 * between items: the chain of open folders, the IDs already promised, and what each loose file was
 * opened as. Results therefore depend on the order of the calls, and nothing here locks that
 * state.
 */
#include "droid_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "formatprobe_scan.h"
#include "pronom.h"

namespace cli {

namespace {

// Works on the text alone: ".." stays and symbolic links are not resolved. With cwd "/d",
// "./a//b/" becomes "/d/a/b". The result has no final "/" except for the root itself, which the
// prefix tests and map keys below rely on.
std::string Absolute(const std::string& cwd, std::string_view path) {
  std::string absolute =
      !path.empty() && path.front() == '/' ? std::string(path) : cwd + "/" + std::string(path);
  // "./" and "//" are left out, as a path DROID was given has none.
  std::string clean;
  std::size_t start = 0;
  while (start <= absolute.size()) {
    std::size_t end = absolute.find('/', start);
    if (end == std::string::npos) end = absolute.size();
    const std::string_view part(absolute.data() + start, end - start);
    if (!part.empty() && part != ".") {
      clean += '/';
      clean += part;
    }
    start = end + 1;
  }
  return clean.empty() ? "/" : clean;
}

// Gives local time without a zone offset, so the text depends on the machine's time zone. It is
// empty when the file cannot be examined, as for a path that is no longer there.
std::string LastModified(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return "";
  struct tm local;
  if (localtime_r(&status.st_mtime, &local) == nullptr) return "";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// DROID's scheme for a container, from what the scan opened it as ("zip", "tar.gz"): the
// archive's, each compression around it a scheme of its own further out.
std::vector<std::string> Schemes(const std::string& container) {
  // The archive comes first and the outermost compression last: "tar.gz" gives {"tar", "gzip"}.
  // There is at least one element even for empty text, so front() is valid.
  std::vector<std::string> schemes;
  std::size_t start = 0;
  while (start <= container.size()) {
    std::size_t dot = container.find('.', start);
    if (dot == std::string::npos) dot = container.size();
    std::string part = container.substr(start, dot - start);
    if (part == "gz") part = "gzip";
    if (part == "bz2") part = "bzip2";
    if (part == "zst") part = "zstd";
    if (part == "iso9660") part = "iso";
    schemes.push_back(part);
    start = dot + 1;
  }
  return schemes;
}

// A nested archive's scheme from its name, whose own record comes after its members.
std::string SchemeOfName(const std::string& name) {
  // Only the last suffix counts: "a.tar.gz" gives "gzip", with no scheme for the tar inside.
  const std::size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "gz" || ext == "tgz") return "gzip";
  if (ext == "bz2") return "bzip2";
  if (ext == "zst") return "zstd";
  if (ext == "iso") return "iso";
  if (ext.empty()) return "archive";
  return ext;
}

// Matches the system's English error wording inside the reason; any other text falls through to
// "Error".
const char* StatusOfReason(const std::string& reason) {
  if (reason.find("Permission denied") != std::string::npos) return "Access denied";
  if (reason.find("No such file or directory") != std::string::npos) return "Not found";
  return "Error";
}

}  // namespace

DroidWriter::DroidWriter(const Options& options) : options_(options) {
  // The lowest set bit wins, since one hash column is written: a mask of 6 (binary 110) picks
  // index 1. With no bit set the index stays -1 and no hash is filled in.
  for (unsigned i = 0; i < FORMATPROBE_SCAN_HASH_COUNT; ++i) {
    if ((options.hashes & (1u << i)) != 0) {
      hashIndex_ = static_cast<int>(i);
      break;
    }
  }
  char buffer[4096];
  cwd_ = getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
  for (const Source& source : options.sources) {
    struct stat status;
    if (!source.isList && stat(source.text.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      roots_.push_back(Absolute(cwd_, source.text));
    }
  }
}

std::string DroidWriter::Header() const { return DroidHeader(hashIndex_); }

// Reserves an ID at the first request and repeats it afterwards, so members can point at a
// container whose row is not written yet.
long long DroidWriter::IdOf(const std::string& key) {
  const auto found = ids_.find(key);
  if (found != ids_.end()) return found->second;
  return ids_.emplace(key, next_++).first->second;
}

long long DroidWriter::Folders(const std::string& absolute, std::string& out) {
  const std::string directory = absolute.substr(0, absolute.rfind('/'));
  const std::string* root = nullptr;
  for (const std::string& candidate : roots_) {
    // The "/" test after the prefix keeps "/a/bc" from counting as below "/a/b". There is no early
    // exit, so the last matching operand decides.
    if (directory == candidate || (directory.compare(0, candidate.size(), candidate) == 0 &&
                                   directory[candidate.size()] == '/')) {
      root = &candidate;
    }
  }
  if (root == nullptr) {
    folders_.clear();
    return -1;
  }
  // The folders on the way: those already written are kept, the others get rows now.
  while (!folders_.empty()) {
    const std::string& open = folders_.back().first;
    if (directory == open ||
        (directory.compare(0, open.size(), open) == 0 && directory[open.size()] == '/')) {
      break;
    }
    folders_.pop_back();
  }
  if (!folders_.empty() && folders_.front().first != *root) folders_.clear();
  // `at` is the length of the path already covered by rows. For root "/d" and directory "/d/a/b"
  // with no folder open, the loop writes "/d", "/d/a" and "/d/a/b", each the parent of the next.
  std::size_t at = folders_.empty() ? root->size() : folders_.back().first.size();
  for (;;) {
    std::string folder;
    if (folders_.empty()) {
      folder = *root;
    } else if (folders_.back().first == directory) {
      break;
    } else {
      // At the last component find answers npos, and substr then takes the whole directory.
      const std::size_t next = directory.find('/', at + 1);
      folder = directory.substr(0, next);
      at = folder.size();
    }
    DroidRow row;
    row.id = next_++;
    row.parentId = folders_.empty() ? -1 : folders_.back().second;
    row.uri = "file:" + UriPath(folder) + "/";
    row.filePath = folder;
    row.name = BaseName(folder);
    row.type = "Folder";
    row.lastModified = LastModified(folder);
    AppendDroidRow(out, row);
    folders_.emplace_back(folder, row.id);
    if (folder == directory) break;
  }
  return folders_.back().second;
}

void DroidWriter::Rows(const Item& item, std::string& out) {
  DroidRow row;
  const bool member = IsMember(item);
  const std::string absolute = Absolute(cwd_, item.path);
  if (member) {
    const std::string& name = item.archived->member;
    // The last "#" splits the member from its holder: "in.zip#a.txt" in "/d/o.zip" has the parent
    // key "/d/o.zip#in.zip".
    const std::size_t hash = name.rfind('#');
    // The container: the file, or the nested archive on the way.
    const std::string parentKey =
        hash == std::string::npos ? absolute : absolute + "#" + name.substr(0, hash);
    row.parentId = IdOf(parentKey);
    const std::string key = absolute + "#" + name;
    // A nested archive whose members came first already has an ID here, and must take it or those
    // members would point at no row.
    const auto reserved = ids_.find(key);
    row.id = reserved != ids_.end() ? reserved->second : next_++;
    if (!item.archived->container.empty()) ids_.emplace(key, row.id);
    // SCHEME:file:PATH!/MEMBER, each nested archive a scheme and a "!/" more.
    std::string uri = "file:" + UriPath(absolute);
    std::string path = absolute;
    const auto own = containers_.find(absolute);
    std::vector<std::string> schemes =
        own != containers_.end() ? Schemes(own->second) : std::vector<std::string>{"archive"};
    std::string inner = BaseName(absolute);
    for (std::size_t i = 1; i < schemes.size(); ++i) {
      // A compressed archive: the compression holds the archive, by its name without the suffix.
      const std::size_t dot = inner.rfind('.');
      if (dot != std::string::npos) inner.resize(dot);
      // Schemes are taken from the back, outermost first. For "/d/x.tar.gz" opened as "tar.gz",
      // this gives "gzip:file:/d/x.tar.gz!/x.tar", which the loop below wraps in "tar:".
      uri = schemes[schemes.size() - i] + ":" + uri + "!/" + UriPath(inner);
      path = schemes[schemes.size() - i] + ":" + path + "!/" + inner;
    }
    std::string rest = name;
    std::string scheme = schemes.front();
    // Each turn wraps the URI so far: "in.zip#a.txt" in "/d/o.zip" becomes
    // "zip:file:/d/o.zip!/in.zip", then "zip:zip:file:/d/o.zip!/in.zip!/a.txt".
    for (;;) {
      const std::size_t cut = rest.find('#');
      const std::string part = rest.substr(0, cut);
      uri = scheme + ":" + uri + "!/" + UriPath(part);
      path = scheme + ":" + path + "!/" + part;
      if (cut == std::string::npos) break;
      scheme = SchemeOfName(part);
      rest = rest.substr(cut + 1);
    }
    row.uri = uri;
    row.filePath = path;
    row.name = BaseName(name.substr(hash == std::string::npos ? 0 : hash + 1));
  } else {
    // Must run before the file's own ID is drawn and row appended, so new folder rows precede the
    // file.
    row.parentId = Folders(absolute, out);
    const auto reserved = ids_.find(absolute);
    row.id = reserved != ids_.end() ? reserved->second : next_++;
    if (item.archived && !item.archived->container.empty()) {
      ids_[absolute] = row.id;
      containers_[absolute] = item.archived->container;
    }
    row.uri = "file:" + UriPath(absolute);
    row.filePath = absolute;
    row.name = BaseName(absolute);
    row.lastModified = LastModified(absolute);
  }
  const Record record = RecordOfItem(item, options_);
  if (record.extension != nullptr) row.ext = record.extension;
  row.extensionMismatch = record.extensionMismatch;
  // A failed item keeps the row's default size and format count, so an error is not shown as zero
  // formats found.
  if (item.status == Status::kError) {
    row.status = StatusOfReason(item.reason);
  } else {
    row.size = item.size;
    row.formatCount = item.status == Status::kNamed ? 1 : 0;
  }
  if (item.archived && !item.archived->container.empty()) row.type = "Container";
  if (item.status == Status::kNamed) {
    // Every answer is the bytes': the extension only chose which rows were asked first. DROID's
    // "Extension" says a name alone identified the file, which is never so here.
    row.method = "Signature";
    row.formatName = item.name;
    if (item.mimeType != nullptr) row.mimeType = item.mimeType;
    row.puid = SinglePuid(item.name);
  }
  if (hashIndex_ >= 0 && item.hashes)
    row.hash = (*item.hashes)[static_cast<std::size_t>(hashIndex_)];
  AppendDroidRow(out, row);
}

}  // namespace cli
