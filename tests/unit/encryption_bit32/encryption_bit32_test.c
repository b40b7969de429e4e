/*
 * The 32-bit entry's SEV routines (confidential/encryption_bit32.S) run as a
 * 32-bit host program against fakes of their privileged instructions
 * (fake_insn32.S): the encryption-bit position, the 32-bit interrupt table,
 * the CPUID-only #VC handler and the encryption-bit check. A table of cases
 * per routine; the program prints every failed case and exits 1.
 */
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The handlers of the fake instructions take their operands from this image and write their
   results back into it, as the real instructions do with the registers. */
struct regs32 {  /* PUSHAL order, lowest address first */
  uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
};
struct gprs4 {
  uint32_t eax, ebx, ecx, edx;
};

/* The routines under test and their data. */
uint32_t encryption_bit_position32(void);
void install_idt32(void);
void check_encryption_bit32(void);
void vc_handler32_cpuid(void);
extern uint8_t boot_idt32[256];
void deliver_vc32(uint32_t error_code, struct gprs4* regs);
extern uint32_t vc_eip_advanced;

/* What encryption_bit32.S reads from the image's C++ data. */
uint64_t memory_encryption_status;
/* Two RDRAND draws fill it, the first in the low half. With m.mapping_differs set,
   handle_write_cr0 changes it while the routine runs. */
uint64_t encryption_check_word;

#define MSR_GHCB 0xc0010130u
#define MSR_SEV_STATUS 0xc0010131u

static int failures;
/* A failed condition is printed and counted and the test goes on, so one run shows more than the
   first failure. The do-while makes it a single statement for the unbraced ifs below. The
   arguments after the condition must begin with a format string. */
#define CHECK(cond, ...)                                  \
  do {                                                    \
    if (!(cond)) {                                        \
      printf("FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond); \
      printf(__VA_ARGS__);                                \
      printf("\n");                                       \
      ++failures;                                         \
    }                                                     \
  } while (0)

/* --- the fake machine ------------------------------------------------------ */

static struct {
  uint32_t ext_max, leaf1f_eax, leaf1f_ebx;  /* processor CPUID */
  uint64_t sev_status;
  uint64_t ghcb_msr;
  int cpuids;
  /* hypervisor */
  struct gprs4 hv_answer;     /* the registers it answers for any leaf */
  uint32_t hv_extra_bits;     /* ORed into every CPUID response (bits 11-0 excluded) */
  uint32_t hv_response_code;  /* the response code it answers */
  uint64_t requests[16];
  int request_count;
  int terminated;
  /* RDRAND, CR0, LIDT */
  uint32_t rdrand_values[8];
  int rdrand_failures_first;  /* failures before each value */
  int rdrand_calls, rdrand_next, rdrand_failed;
  uint32_t cr0;
  uint32_t cr0_writes[4];
  int cr0_write_count;
  int mapping_differs;  /* paging on shows other bytes at encryption_check_word */
  uint16_t idt_limit;
  uint32_t idt_base;
  int lidts;
} m;

/* The carry flag as RDRAND would leave it: 1 with a valid value, 0 when none was ready. */
uint32_t rdrand_carry;
/* Set by setjmp just before a routine that may halt. HLT must not return to the routine, so
   handle_hlt jumps back here and the test records the halt. */
static jmp_buf halted;

/* Makes the hypervisor answer with the CPUID response code by default, so a row sets only what it
   varies. boot_idt32 is not touched here; test_idt clears it itself. */
static void reset(void) {
  memset(&m, 0, sizeof m);
  m.hv_response_code = 0x005;
  memory_encryption_status = 0;
  encryption_check_word = 0;
}

void handle_cpuid(struct regs32* r) {
  ++m.cpuids;
  /* EAX holds both the leaf and the first result, so the leaf is saved before the registers are
     cleared. Leaves other than the two below answer zeros. */
  uint32_t leaf = r->eax;
  r->eax = r->ebx = r->ecx = r->edx = 0;
  if (leaf == 0x80000000u) r->eax = m.ext_max;
  if (leaf == 0x8000001fu) {
    r->eax = m.leaf1f_eax;
    r->ebx = m.leaf1f_ebx;
  }
}
void handle_rdmsr(struct regs32* r) {
  uint64_t v = r->ecx == MSR_SEV_STATUS ? m.sev_status : r->ecx == MSR_GHCB ? m.ghcb_msr : 0;
  r->eax = (uint32_t)v;
  r->edx = (uint32_t)(v >> 32);
}
void handle_wrmsr(struct regs32* r) {
  if (r->ecx == MSR_GHCB) m.ghcb_msr = (uint64_t)r->edx << 32 | r->eax;
}
/* The low 12 bits of the MSR select the request, and the reply to a CPUID request replaces it in
   the same MSR. The leaf is in bits 63-32 and the wanted register in bits 31-30: leaf 1, register
   2 (ECX) is 0x0000000180000004, and with ECX 0x33 the reply is 0x0000003380000005. */
void handle_vmgexit(struct regs32* r) {
  (void)r;
  uint64_t request = m.ghcb_msr;
  if (m.request_count < 16) m.requests[m.request_count++] = request;
  if ((request & 0xfff) == 0x100) {
    /* The request only leaves a mark and returns, so the routine has to reach HLT by itself;
       test_vc_handler checks both. */
    m.terminated = 1;
    return;
  }
  if ((request & 0xfff) != 0x004) return;
  uint32_t index = (uint32_t)(request >> 30) & 3;
  uint32_t values[4] = {m.hv_answer.eax, m.hv_answer.ebx, m.hv_answer.ecx, m.hv_answer.edx};
  m.ghcb_msr = (uint64_t)values[index] << 32 | (uint64_t)index << 30 | m.hv_extra_bits |
               m.hv_response_code;
}
/* Each value is preceded by its own run of failures. With rdrand_failures_first 3, calls 1-3 fail,
   call 4 delivers, calls 5-7 fail and call 8 delivers, which is the 8 that test_check expects for
   two draws. */
void handle_rdrand(struct regs32* r) {
  ++m.rdrand_calls;
  if (m.rdrand_failed < m.rdrand_failures_first) {
    ++m.rdrand_failed;
    rdrand_carry = 0;
    /* A routine that ignored the carry would store this value, and the comparison of
       encryption_check_word in test_check would fail. */
    r->eax = 0xbad;
    return;
  }
  m.rdrand_failed = 0;
  r->eax = m.rdrand_values[m.rdrand_next++ % 8];
  rdrand_carry = 1;
}
void handle_read_cr0(struct regs32* r) { r->eax = m.cr0; }
void handle_write_cr0(struct regs32* r) {
  m.cr0 = r->eax;
  if (m.cr0_write_count < 4) m.cr0_writes[m.cr0_write_count++] = r->eax;
  /* Turning paging on flips bit 40, as if the new tables mapped other bytes there. The bit lies in
     the high half, so a comparison of the low half alone would miss it. */
  if (m.mapping_differs && (r->eax & 0x80000000u)) encryption_check_word ^= (uint64_t)1 << 40;
}
void handle_lidt(struct regs32* r) {
  const uint8_t* d = (const uint8_t*)(uintptr_t)r->eax;
  /* The operand is six packed bytes, a 16-bit limit and then the base at offset 2. Copying avoids
     the padding a plain struct would put between them. */
  memcpy(&m.idt_limit, d, 2);
  memcpy(&m.idt_base, d + 2, 4);
  ++m.lidts;
}
void handle_hlt(struct regs32* r) {
  (void)r;
  longjmp(halted, 1);
}

/* --- encryption_bit_position32 --------------------------------------------- */

static void test_position(void) {
  /* The position is bits 5-0 of EBX: 0x1f33 has higher bits set and still gives 0x33, 51. SEV
     needs bit 1 of leaf 0x8000001f's EAX and bit 0 of the status, so status 0x6 gives 0. A
     position below 32 halts; 32 is the lowest accepted. */
  static const struct {
    const char* what;
    uint32_t ext_max, leaf1f_eax, leaf1f_ebx;
    uint64_t status;
    int halts;
    uint32_t position;
  } rows[] = {
      {"SEV active, bit 51", 0x8000001f, 0x2, 0x1f33, 1, 0, 51},
      {"SEV-SNP status, bit 47", 0x80000028, 0x1a, 0x2f, 0x7, 0, 47},
      {"largest leaf below 0x8000001f", 0x8000001e, 0x2, 0x33, 1, 0, 0},
      {"no SEV bit in leaf 0x8000001f", 0x8000001f, 0x1, 0x33, 1, 0, 0},
      {"SEV capable, not active", 0x8000001f, 0x2, 0x33, 0x6, 0, 0},
      {"position 32", 0x8000001f, 0x2, 0x20, 1, 0, 32},
      {"position 31 halts", 0x8000001f, 0x2, 0x1f, 1, 1, 0},
      {"position 0 halts", 0x8000001f, 0x2, 0x00, 1, 1, 0},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    reset();
    m.ext_max = rows[i].ext_max;
    m.leaf1f_eax = rows[i].leaf1f_eax;
    m.leaf1f_ebx = rows[i].leaf1f_ebx;
    m.sev_status = rows[i].status;
    /* Volatile keeps locals that change after setjmp defined once longjmp has come back. The
       position starts at a value that no row expects. */
    volatile int halted_here = 0;
    volatile uint32_t position = 0xffffffff;
    if (setjmp(halted) == 0)
      position = encryption_bit_position32();
    else
      halted_here = 1;
    CHECK(halted_here == rows[i].halts, "%s", rows[i].what);
    if (!rows[i].halts) CHECK(position == rows[i].position, "%s: %u", rows[i].what, position);
  }
}

/* --- install_idt32 ---------------------------------------------------------- */

static void test_idt(void) {
  reset();
  /* Starting from zeros, a non-zero byte outside the gate of vector 29 can only come from the
     routine. */
  memset(boot_idt32, 0, sizeof boot_idt32);
  install_idt32();
  const uint32_t handler = (uint32_t)(uintptr_t)vc_handler32_cpuid;
  uint32_t gate[2];
  memcpy(gate, boot_idt32 + 29 * 8, 8);
  /* The gate splits the handler's address around the selector and the attributes. A handler at
     0x08049abc gives 0x00089abc and 0x08048e00: selector 8, and a present 32-bit interrupt gate of
     privilege level 0. */
  CHECK(gate[0] == ((handler & 0xffff) | 0x00080000u), "low word %08x", gate[0]);
  CHECK(gate[1] == ((handler & 0xffff0000u) | 0x8e00u), "high word %08x", gate[1]);
  int others = 0;
  for (int i = 0; i < 256; ++i)
    if (boot_idt32[i] != 0 && (i < 29 * 8 || i >= 30 * 8)) ++others;
  CHECK(others == 0, "%d bytes of other gates set", others);
  CHECK(m.lidts == 1 && m.idt_limit == 0xff, "limit %x", m.idt_limit);
  CHECK(m.idt_base == (uint32_t)(uintptr_t)boot_idt32, "base %08x", m.idt_base);
  /* Before LIDT there is no handler for the #VC that CPUID can raise, so the routine must do
     without CPUID. */
  CHECK(m.cpuids == 0, "CPUID before the table is loaded");
}

/* --- vc_handler32_cpuid ---------------------------------------------------- */

static void test_vc_handler(void) {
  /* The refused answers to leaves 0x80000000 and 0x8000001f are those for which
     encryption_bit_position32 would return 0, as test_position shows. The handler must terminate
     rather than pass them on. */
  static const struct {
    const char* what;
    uint32_t error_code, leaf;
    struct gprs4 answer;
    /* Extra bits 0xc0000000 turn the index in each reply into 3, which the handler accepts; bits
       12 and 29 mark the ends of the reserved range, which must be zero. */
    uint32_t extra_bits, response_code;
    int terminates;
  } rows[] = {
      {"CPUID answered", 0x72, 0x1, {0x11, 0x22, 0x33, 0x44}, 0, 0x005, 0},
      {"index bits 30-31 not checked", 0x72, 0x1, {0x11, 0x22, 0x33, 0x44}, 0xc0000000u, 0x005, 0},
      {"largest extended leaf", 0x72, 0x80000000u, {0x8000001f, 0, 0, 0}, 0, 0x005, 0},
      {"leaf 0x8000001f with SEV", 0x72, 0x8000001fu, {0x2, 0x33, 0, 0}, 0, 0x005, 0},
      {"other exit code", 0x7b, 0x1, {0x11, 0x22, 0x33, 0x44}, 0, 0x005, 1},
      {"reserved bit 12 set", 0x72, 0x1, {0x11, 0x22, 0x33, 0x44}, 0x1000, 0x005, 1},
      {"reserved bit 29 set", 0x72, 0x1, {0x11, 0x22, 0x33, 0x44}, 0x20000000, 0x005, 1},
      {"other response code", 0x72, 0x1, {0x11, 0x22, 0x33, 0x44}, 0, 0x006, 1},
      {"largest extended leaf too low", 0x72, 0x80000000u, {0x8000001e, 0, 0, 0}, 0, 0x005, 1},
      {"leaf 0x8000001f without SEV", 0x72, 0x8000001fu, {0x1, 0x33, 0, 0}, 0, 0x005, 1},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    reset();
    m.hv_answer = rows[i].answer;
    m.hv_extra_bits = rows[i].extra_bits;
    m.hv_response_code = rows[i].response_code;
    /* The starting values differ from the answers, so a register the handler failed to load shows
       up. */
    struct gprs4 regs = {rows[i].leaf, 0xbbbb, 0xcccc, 0xdddd};
    volatile int halted_here = 0;
    if (setjmp(halted) == 0)
      deliver_vc32(rows[i].error_code, &regs);
    else
      halted_here = 1;
    const char* what = rows[i].what;
    CHECK(halted_here == rows[i].terminates, "%s", what);
    CHECK(m.terminated == rows[i].terminates, "%s", what);
    if (rows[i].terminates) {
      CHECK(m.requests[m.request_count - 1] == 0x100, "%s: %llx", what,
            (unsigned long long)m.requests[m.request_count - 1]);
      /* The exit code is judged before anything is asked, so the termination is the only request. */
      if (rows[i].error_code != 0x72) CHECK(m.request_count == 1, "%s: CPUID requests sent", what);
      continue;
    }
    CHECK(m.request_count == 4, "%s: %d requests", what, m.request_count);
    /* One request per register, in the order EAX, EBX, ECX, EDX. Leaf 0x80000000 with r = 1 must
       be 0x8000000040000004. The second bound keeps the loop to requests that were recorded. */
    for (int r = 0; r < 4 && r < m.request_count; ++r)
      CHECK(m.requests[r] == ((uint64_t)rows[i].leaf << 32 | (uint64_t)r << 30 | 0x004), "%s: request %d",
            what, r);
    CHECK(regs.eax == rows[i].answer.eax && regs.ebx == rows[i].answer.ebx &&
              regs.ecx == rows[i].answer.ecx && regs.edx == rows[i].answer.edx,
          "%s: %x %x %x %x", what, regs.eax, regs.ebx, regs.ecx, regs.edx);
    CHECK(vc_eip_advanced == 1, "%s: EIP not advanced past CPUID", what);
  }
}

/* --- check_encryption_bit32 ------------------------------------------------ */

static void test_check(void) {
  /* The rows that expect no draw set mapping_differs, so a check that ran after all would halt and
     be noticed. Only the low half of the status counts, hence the row with bit 32 alone. */
  static const struct {
    const char* what;
    uint64_t status;
    int rdrand_failures, mapping_differs;
    int halts, rdrand_calls;
  } rows[] = {
      {"no SEV: nothing drawn", 0, 0, 1, 0, 0},
      {"same words through the new tables", 1, 0, 0, 0, 2},
      {"RDRAND retried until it succeeds", 1, 3, 0, 0, 8},
      {"status high half alone does not count", (uint64_t)1 << 32, 0, 1, 0, 0},
      {"other words through the new tables", 1, 0, 1, 1, 2},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    reset();
    memory_encryption_status = rows[i].status;
    m.rdrand_failures_first = rows[i].rdrand_failures;
    m.rdrand_values[0] = 0x12345678;
    m.rdrand_values[1] = 0x9abcdef0;
    m.mapping_differs = rows[i].mapping_differs;
    m.cr0 = 0x11;
    volatile int halted_here = 0;
    if (setjmp(halted) == 0)
      check_encryption_bit32();
    else
      halted_here = 1;
    const char* what = rows[i].what;
    CHECK(halted_here == rows[i].halts, "%s", what);
    CHECK(m.rdrand_calls == rows[i].rdrand_calls, "%s: %d RDRANDs", what, m.rdrand_calls);
    if (rows[i].rdrand_calls == 0) {
      CHECK(m.cr0_write_count == 0, "%s: CR0 written", what);
      continue;
    }
    /* The routine writes paging and protected mode as a whole value; keeping the old bits of 0x11
       would give 0x80000011 and fail. */
    CHECK(m.cr0_writes[0] == 0x80000001u, "%s: CR0 %x", what, m.cr0_writes[0]);
    if (rows[i].halts) {
      /* The halt comes before CR0 is restored, so the write that turned paging on is the only one
         logged. */
      CHECK(m.cr0_write_count == 1, "%s: paging left on", what);
    } else {
      CHECK(m.cr0_write_count == 2 && m.cr0_writes[1] == 0x11, "%s: CR0 restored", what);
      CHECK(encryption_check_word == 0x9abcdef012345678ull, "%s: %llx", what,
            (unsigned long long)encryption_check_word);
    }
  }
}

int main(void) {
  test_position();
  test_idt();
  test_vc_handler();
  test_check();
  if (failures) {
    printf("%d failures\n", failures);
    return 1;
  }
  printf("encryption_bit32: all cases pass\n");
  return 0;
}
