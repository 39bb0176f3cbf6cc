// A shared library opened while the program runs, the first time one of its functions is
// needed, rather than when the program starts: a run that never reads an archive or a URL then
// maps neither libarchive nor libcurl, nor the dozens of libraries those bring with them.
#ifndef FORMATPROBE_SCAN_SHARED_OBJECT_H
#define FORMATPROBE_SCAN_SHARED_OBJECT_H

#include <dlfcn.h>

#include <string>

namespace fpscan {

class SharedObject {
 public:
  // Opens the library by its soname, as the dynamic linker would have found it at start.
  explicit SharedObject(const char* soname) : soname_(soname) {
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = dlerror();
      why_ = why != nullptr ? why : soname_ + ": cannot be opened";
    }
  }
  // Kept open until the process ends: the functions taken from it stay valid.
  SharedObject(const SharedObject&) = delete;
  SharedObject& operator=(const SharedObject&) = delete;

  // Sets `function` to the library's function of that name; false, with the reason kept, when
  // the library was not opened or has no such function.
  template <typename Function>
  bool Take(const char* name, Function& function) {
    function = nullptr;
    if (handle_ == nullptr) return false;
    void* address = dlsym(handle_, name);
    if (address == nullptr) {
      if (why_.empty()) why_ = soname_ + " has no function " + name;
      return false;
    }
    function = reinterpret_cast<Function>(address);
    return true;
  }

  // "" when the library and every function asked for were found.
  const std::string& Why() const { return why_; }

 private:
  std::string soname_;
  void* handle_ = nullptr;
  std::string why_;
};

// A member of a table of functions, named as the function it holds (in the table's struct), and
// the taking of it (in a TakeFunctions step whose arguments are `library` and `table` and which
// keeps `found`): both for X-macro lists of the functions.
#define FORMATPROBE_FUNCTION_POINTER(name) decltype(&::name) name = nullptr;
#define FORMATPROBE_TAKE_FUNCTION(name) found = library.Take(#name, table.name) && found;

// A table of a library's functions, each a member named as the function, and `why`, "" when
// every one was found: the library `soname` is opened once, for the life of the process, and
// `takeEach(library, table)` takes each function (library.Take) and answers whether all were
// found. When one was not, the table is empty but for `why`.
template <typename Table, typename TakeEach>
Table TakeFunctions(const char* soname, TakeEach takeEach) {
  static SharedObject library(soname);
  Table table;
  if (!takeEach(library, table)) {
    table = Table();
    table.why = library.Why();
  }
  return table;
}

}  // namespace fpscan

#endif
