// The token and number routines over a fuzzed NUL-terminated text held in a
// heap block of exactly its size, so any read past the NUL is an ASan
// finding: split_next_param over the whole line (as the randomization and
// the stub walk it), skip_blank_chars, option_list_contains,
// parse_size_with_suffix, parse_int_list and the number parsers.
// Input: a control byte (number base, list size), a word, the text.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_memory.h"
#include "loader/lib/cmdline.h"
#include "loader/lib/string.h"

namespace {

constexpr u32 bases[] = {0, 8, 10, 16, 2, 36};

// A heap copy of bytes with a NUL behind them and nothing more.
std::unique_ptr<char[]> exact_text(const std::vector<u8>& bytes) {
  auto text = std::make_unique<char[]>(bytes.size() + 1);
  if (!bytes.empty()) std::memcpy(text.get(), bytes.data(), bytes.size());
  text[bytes.size()] = 0;
  return text;
}

bool inside(const char* p, const char* text, std::size_t length) { return p >= text && p <= text + length; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz_input in{data, size};
  const u8 control = in.take<u8>();
  const u32 base = bases[control % 6];
  const int list_count = (control >> 3) % 9;
  const auto word_bytes = in.take_bytes(in.take<u8>() % 16);
  const auto word = exact_text(word_bytes);
  const std::vector<u8> bytes = in.rest();
  const std::size_t length = std::strlen(exact_text(bytes).get());

  // Numbers.
  {
    auto text = exact_text(bytes);
    char* end = nullptr;
    parse_unsigned_number(text.get(), &end, base);
    FUZZ_ASSERT(inside(end, text.get(), length));
    parse_signed_number(text.get(), &end, base);
    FUZZ_ASSERT(inside(end, text.get(), length));
    u64 value = 0x5a5a;
    const int r = parse_unsigned_checked(text.get(), base, &value);
    FUZZ_ASSERT(r == 0 || r == error_invalid || r == error_range);
    if (r != 0) FUZZ_ASSERT(value == 0x5a5a);
    parse_size_with_suffix(text.get(), &end);
    FUZZ_ASSERT(inside(end, text.get(), length));
  }

  // Integer lists, counting and storing.
  {
    auto text = exact_text(bytes);
    std::vector<int> values(list_count == 0 ? 1 : list_count);
    const char* stop = parse_int_list(text.get(), list_count, values.data());
    FUZZ_ASSERT(inside(stop, text.get(), length));
    if (list_count != 0) FUZZ_ASSERT(values[0] >= 0 && values[0] <= list_count - 1);
  }

  // Lists of words.
  {
    auto text = exact_text(bytes);
    option_list_contains(text.get(), word.get());
    FUZZ_ASSERT(inside(skip_blank_chars(text.get()), text.get(), length));
  }

  // The whole line split into param[=value] tokens, as the callers walk it.
  {
    auto text = exact_text(bytes);
    char* args = skip_blank_chars(text.get());
    for (std::size_t tokens = 0; *args; ++tokens) {
      FUZZ_ASSERT(tokens <= length);  // each token consumes at least one byte
      char* param = nullptr;
      char* value = nullptr;
      char* next = split_next_param(args, &param, &value);
      FUZZ_ASSERT(inside(next, text.get(), length) && next > args - 1);
      FUZZ_ASSERT(inside(param, text.get(), length));
      if (value) FUZZ_ASSERT(inside(value, text.get(), length));
      if (next == args) break;
      args = next;
    }
  }

  // String routines on the same text.
  {
    auto text = exact_text(bytes);
    FUZZ_ASSERT(string_length(text.get()) == length);
    FUZZ_ASSERT(string_length_bounded(text.get(), control) == (length < control ? length : control));
    char* found = find_substring(text.get(), word.get());
    if (found) FUZZ_ASSERT(inside(found, text.get(), length));
    string_compare(text.get(), word.get());
    string_compare_bounded(text.get(), word.get(), control);
  }
  return 0;
}
