// The bounded format engine with fuzzed formats over a fixed set of
// arguments. Every argument is the same pointer, to text that reads as a
// byte string and as a UTF-16 string, so every conversion finds an argument
// it may take. Properties, for every buffer size: the return value is the
// length of the whole text (the same for every size), the buffer holds its
// first size - 1 bytes (no partial UTF-8 character) and a NUL, and nothing
// past the buffer is written.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_memory.h"
#include "loader/lib/format.h"

namespace {

// "ab" as bytes, then as UTF-16 "ab\u00e9\U0001F600", both NUL-terminated.
alignas(8) const u8 argument_text[] = {'a', 'b', 0, 0, 'a', 0, 'b', 0, 0xe9, 0, 0x3d, 0xd8, 0x00, 0xde, 0, 0};
constexpr int most_conversions = 12;  // 24 arguments are passed: '*' takes one too

int format_with(char* buffer, u64 size, const char* format) {
  const void* a = argument_text;
  return format_to_buffer_varargs(buffer, size, format, a, a, a, a, a, a, a, a, a, a, a, a, a, a,
                                  a, a, a, a, a, a, a, a, a, a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  std::string format(reinterpret_cast<const char*>(data), size);
  format = format.c_str();
  // No format may ask for more arguments than there are.
  int takers = 0;
  for (char c : format) takers += c == '%' || c == '*';
  if (takers > most_conversions) return 0;
  // Widths and precisions are ints: a text of 2^31 bytes is nothing to fuzz.
  for (std::size_t i = 0; i + 5 < format.size(); ++i)
    if (std::isdigit(static_cast<unsigned char>(format[i])) && std::isdigit(static_cast<unsigned char>(format[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(format[i + 2])) && std::isdigit(static_cast<unsigned char>(format[i + 3])) &&
        std::isdigit(static_cast<unsigned char>(format[i + 4])))
      return 0;

  std::vector<char> whole(0x10000, 0x5a);
  const int length = format_with(whole.data(), whole.size(), format.c_str());
  FUZZ_ASSERT(length >= 0);
  if (static_cast<u64>(length) >= whole.size()) return 0;
  FUZZ_ASSERT(whole[length] == 0);
  for (u64 buffer_size : {u64{0}, u64{1}, u64{2}, u64{16}, static_cast<u64>(length), static_cast<u64>(length) + 1}) {
    std::vector<char> buffer(buffer_size + 8, 0x5a);
    FUZZ_ASSERT(format_with(buffer.data(), buffer_size, format.c_str()) == length);
    if (buffer_size == 0) {
      FUZZ_ASSERT(buffer[0] == 0x5a);
      continue;
    }
    const u64 kept = std::min<u64>(length, buffer_size - 1);
    // The text's first bytes; a UTF-8 character that does not fit whole
    // leaves a 0 at its first position and nothing more of it.
    u64 same = 0;
    while (same < kept && buffer[same] == whole[same]) ++same;
    if (same < kept) {
      FUZZ_ASSERT(buffer[same] == 0 && static_cast<u8>(whole[same]) >= 0xc0);
      for (u64 i = same + 1; i < kept; ++i) FUZZ_ASSERT(buffer[i] == 0x5a);
    }
    FUZZ_ASSERT(buffer[kept] == 0);
    for (u64 i = buffer_size; i < buffer.size(); ++i) FUZZ_ASSERT(buffer[i] == 0x5a);
  }
  return 0;
}
