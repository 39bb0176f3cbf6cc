/*
 * Fills the table of libarchive pointers on the first call; as a function-local static it is built
 * once, and concurrent first callers wait for it.
 */
#ifdef FORMATPROBE_HAVE_LIBARCHIVE

#include "libarchive_functions.h"

#include "shared_object.h"

namespace fpscan {

const LibarchiveFunctions& Libarchive() {
  static const LibarchiveFunctions functions = TakeFunctions<LibarchiveFunctions>(
      FORMATPROBE_LIBARCHIVE_SONAME, [](SharedObject& library, LibarchiveFunctions& table) {
        bool found = true;
        FORMATPROBE_LIBARCHIVE_FUNCTIONS(FORMATPROBE_TAKE_FUNCTION)
        return found;
      });
  return functions;
}

}  // namespace fpscan

#endif
