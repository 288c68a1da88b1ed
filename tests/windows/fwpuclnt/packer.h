#pragma once
// Builds one block of memory holding structures that point into each other, as the engine library hands
// out a whole page (the pointer array, the structures and everything they point to) in one allocation
// that one FwpmFreeMemory0 frees. The block is assembled at offsets and its pointers are set when it is
// copied into the allocation.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace standin {

class Packer {
 public:
  // Room for `count` zeroed objects of T; returns its offset.
  template <class T>
  std::size_t add(std::size_t count = 1) {
    std::size_t at = (bytes_.size() + alignof(T) - 1) / alignof(T) * alignof(T);
    bytes_.resize(at + sizeof(T) * count);
    return at;
  }
  // The object at `offset`; valid until the next add.
  template <class T>
  T& at(std::size_t offset) {
    return *reinterpret_cast<T*>(bytes_.data() + offset);
  }
  // Makes the pointer that `field` picks out of the T at `offset` point at `target`.
  template <class T, class Field>
  void link(std::size_t offset, Field field, std::size_t target) {
    T& object = at<T>(offset);
    auto& pointer = field(object);
    links_.emplace_back(offset + static_cast<std::size_t>(reinterpret_cast<std::byte*>(&pointer) -
                                                          reinterpret_cast<std::byte*>(&object)),
                        target);
  }
  // A zero-terminated UTF-16 copy of `text`; returns its offset.
  std::size_t text(const std::wstring& text) {
    std::size_t at = add<wchar_t>(text.size() + 1);
    std::memcpy(bytes_.data() + at, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return at;
  }
  std::size_t bytes(const void* data, std::size_t size) {
    std::size_t at = add<std::byte>(size);
    if (size > 0) std::memcpy(bytes_.data() + at, data, size);
    return at;
  }

  // Copies the block into `memory` (at least size() bytes, suitably aligned) and sets its pointers.
  void place(void* memory) const {
    auto* base = static_cast<std::byte*>(memory);
    std::memcpy(base, bytes_.data(), bytes_.size());
    for (const auto& [field, target] : links_) {
      void* pointer = base + target;
      std::memcpy(base + field, &pointer, sizeof pointer);
    }
  }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::byte> bytes_;
  std::vector<std::pair<std::size_t, std::size_t>> links_;
};

}  // namespace standin
