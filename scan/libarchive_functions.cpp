#ifdef FORMATPROBE_HAVE_LIBARCHIVE

#include "libarchive_functions.h"

#include "shared_object.h"

namespace fpscan {

const LibarchiveFunctions& Libarchive() {
  static const LibarchiveFunctions functions = TakeFunctions<LibarchiveFunctions>(
      FORMATPROBE_LIBARCHIVE_SONAME, [](SharedObject& library, LibarchiveFunctions& taken) {
        bool found = true;
#define FORMATPROBE_LIBARCHIVE_TAKE(name) found = library.Take(#name, taken.name) && found;
        FORMATPROBE_LIBARCHIVE_FUNCTIONS(FORMATPROBE_LIBARCHIVE_TAKE)
#undef FORMATPROBE_LIBARCHIVE_TAKE
        return found;
      });
  return functions;
}

}  // namespace fpscan

#endif
