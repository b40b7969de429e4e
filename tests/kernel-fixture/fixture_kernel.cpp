// A small kernel-shaped ELF for the payload tests, linked the way a kernel
// for this boot protocol is (see fixture_kernel.ld): pointer tables (64-bit
// absolute), sign-extended 32-bit and zero-extended 32-bit absolute
// references, PC-relative references that must not be relocated, a reference
// to an absolute symbol, a note, and zero-initialised data larger than what
// the file stores, and half a MiB of text-like data. It is never run. The references from code and the
// special cases are in fixture_refs.S.

#include <array>

namespace {

// Half a MiB of word salad: compressible, but with plenty of literals, so
// that the in-place test has blocks a decoder can overtake.
constexpr std::array<char, 512 * 1024> make_text() {
  const char* words[] = {"segment ", "kernel ", "region ", "page ", "table ", "entry ",
                         "virtual ", "offset ", "reloc ", "field ", "zero ", "data ",
                         "header ", "frame ", "block ", "margin "};
  std::array<char, 512 * 1024> text{};
  unsigned long state = 20261221;
  for (unsigned long at = 0; at < text.size();) {
    state = state * 6364136223846793005ul + 1442695040888963407ul;
    const char* w = words[(state >> 59) & 15];
    for (; *w && at < text.size(); ++w) text[at++] = *w;
    if ((state >> 40) % 7 == 0 && at < text.size()) text[at++] = static_cast<char>('0' + (state >> 32) % 10);
  }
  return text;
}

}  // namespace

extern "C" {

// In writable data, so that it lies at the end of the stored bytes.
__attribute__((section(".data.fixture_text"))) constinit std::array<char, 512 * 1024> fixture_text_data = make_text();

int fixture_counter;
char fixture_zero_data[3 << 20];
int fixture_data[64] = {1, 2, 3, 4, 5, 6, 7, 8};

void fixture_entry();

// 64-bit absolute pointers, in read-only and in writable data.
extern void* const fixture_pointers[];
void* const fixture_pointers[] = {&fixture_counter, &fixture_data[3],
                                  reinterpret_cast<void*>(&fixture_entry),
                                  fixture_zero_data + 1000};
void* fixture_writable_pointers[] = {&fixture_data[0], fixture_zero_data + (2 << 20)};

struct fixture_note {
  unsigned name_bytes, desc_bytes, type;
  char name[8];
  unsigned desc;
};
__attribute__((section(".note.fixture"), used, aligned(4)))
const fixture_note fixture_note_record = {8, 4, 1, "fixture", 0x0badcafe};

__attribute__((noinline)) int fixture_lookup(long i) { return fixture_data[i]; }
}
