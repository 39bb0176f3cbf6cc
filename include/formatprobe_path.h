// XPPath: the path object both entry points probe by.
//
// It is defined wholly in this header so that a C++ host can build one and hand it to
// VORN_L_UniversalLoaderXPPath without the library exporting anything but its two C functions.
// Paths shorter than the inline buffer are kept without touching the heap.
#ifndef FORMATPROBE_PATH_H
#define FORMATPROBE_PATH_H

#include <cstdlib>
#include <cstring>

class XPPath {
 public:
  XPPath() noexcept : text_(inline_) { inline_[0] = '\0'; }
  ~XPPath() { Release(); }
  XPPath(const XPPath&) = delete;
  XPPath& operator=(const XPPath&) = delete;

  // Copies `path`. Answers false, keeping the previous path, for a null pointer or when the copy
  // cannot be stored. Every other text, the empty one included, is accepted.
  bool SetPath(const char* path) noexcept {
    if (path == nullptr) return false;
    const std::size_t length = std::strlen(path);
    char* target = inline_;
    if (length >= sizeof inline_) {
      target = static_cast<char*>(std::malloc(length + 1));
      if (target == nullptr) return false;
    }
    std::memmove(target, path, length + 1);
    if (text_ != inline_ && text_ != target) std::free(text_);
    text_ = target;
    return true;
  }

  // The path as last set; the empty text for a new object.
  const char* GetPath() const noexcept { return text_; }

  // The file name's extension without the dot: the text after the last "." of the last path
  // component. Null when that name has no ".", or when its only "." is its first character (a
  // hidden file such as ".profile"); a trailing "." gives the empty extension.
  const char* GetExtension() const noexcept {
    const char* name = std::strrchr(text_, '/');
    name = name != nullptr ? name + 1 : text_;
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || dot == name) return nullptr;
    return dot + 1;
  }

 private:
  void Release() noexcept {
    if (text_ != inline_) std::free(text_);
    text_ = inline_;
  }

  char* text_;
  char inline_[4096];
};

#endif  // FORMATPROBE_PATH_H
