#include "stack_walk.h"

#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace fgload {

namespace {

// Stack reads that follow unverified links are not instrumented: a bogus
// link may point into a sanitizer's red zone.
#define UNINSTRUMENTED __attribute__((no_sanitize("address", "thread", "undefined")))

// Frames further than this above the interrupted stack pointer are not ours.
constexpr std::uintptr_t kMaxStackSpan = std::uintptr_t{64} << 20;

// The executable segments of every loaded object, the main program's
// (listed first) merged into one range.
int collectCode(dl_phdr_info* info, std::size_t, void* data) {
  auto* state = static_cast<WalkState*>(data);
  const bool mainProgram = state->codeRanges == 0;
  CodeRange range{0, 0};
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
    const std::uintptr_t low = info->dlpi_addr + header.p_vaddr;
    const std::uintptr_t high = low + header.p_memsz;
    if (range.high == 0 || low < range.low) range.low = low;
    if (high > range.high) range.high = high;
  }
  if (range.high == 0 && !mainProgram) return 0;
  state->code[state->codeRanges++] = range;
  return state->codeRanges == kMaxCodeRanges ? 1 : 0;
}

std::uintptr_t stackTopOf(pthread_t thread) {
  pthread_attr_t attr;
  if (pthread_getattr_np(thread, &attr) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
  pthread_attr_destroy(&attr);
  return known ? reinterpret_cast<std::uintptr_t>(low) + size : 0;
}

// The top of the stack the interrupted code runs on, or 0 when unknown.
// Everything from the stack pointer up to it is mapped, so frames there can
// be read directly.
std::uintptr_t interruptedStackTop(const WalkState& state, const ucontext_t& context, std::uintptr_t sp) {
  std::uintptr_t top = 0;
  if (context.uc_stack.ss_flags & SS_ONSTACK) {
    // Inside another handler on an alternate signal stack.
    top = reinterpret_cast<std::uintptr_t>(context.uc_stack.ss_sp) + context.uc_stack.ss_size;
  } else if (pthread_equal(pthread_self(), state.starter)) {
    top = state.starterStackTop;
  } else {
    // glibc puts a new thread's control block, which pthread_self() points
    // to, at the top of the block that holds its stack.
    top = static_cast<std::uintptr_t>(pthread_self());
  }
  return top > sp && top - sp <= kMaxStackSpan ? top : 0;
}

bool probeReadable(const WalkState& state, std::uintptr_t address, std::uintptr_t length) {
  const std::uintptr_t pageMask = ~(state.pageSize - 1);
  for (std::uintptr_t page = address & pageMask; page < address + length; page += state.pageSize) {
    // Raw system calls: the sanitizers' read and write wrappers would check
    // the probed memory themselves.
    if (::syscall(SYS_write, state.probeWrite, reinterpret_cast<const void*>(page), 1) != 1) return false;
    char sink;
    ::syscall(SYS_read, state.probeRead, &sink, 1);
  }
  return true;
}

// Where the walk may read: up to the top of the interrupted stack, or, when
// that is unknown, near the stack pointer and only after a probe.
struct StackWindow {
  std::uintptr_t sp;
  std::uintptr_t limit;
  bool probe;
};

constexpr std::uintptr_t kRecordSize = 2 * sizeof(std::uintptr_t);  // saved frame pointer, return address

bool inOwnCode(const WalkState& state, std::uintptr_t address) {
  return address >= state.code[0].low && address < state.code[0].high;
}

bool inCode(const WalkState& state, std::uintptr_t address) {
  for (std::size_t i = 0; i < state.codeRanges; ++i) {
    if (address >= state.code[i].low && address < state.code[i].high) return true;
  }
  return false;
}

bool mayReadRecord(const WalkState& state, const StackWindow& window, std::uintptr_t at, std::uintptr_t lowest) {
  if (at % sizeof(std::uintptr_t) != 0 || at < lowest || at > window.limit - kRecordSize) return false;
  return !window.probe || probeReadable(state, at, kRecordSize);
}

// Whether the instruction before `address` in our own code is a call, so
// that a stack word holding it is a return address, not stale data.
UNINSTRUMENTED bool followsCall(const WalkState& state, std::uintptr_t address) {
#if defined(__x86_64__)
  if (address < state.code[0].low + 7) return false;
  const auto* code = reinterpret_cast<const unsigned char*>(address);
  return code[-5] == 0xe8 ||                                 // call rel32
         (code[-2] == 0xff && (code[-1] & 0xf8) == 0xd0) ||  // call reg
         (code[-3] == 0xff && (code[-2] & 0xf8) == 0x50) ||  // call [reg + disp8]
         (code[-6] == 0xff && (code[-5] & 0xf8) == 0x90) ||  // call [reg + disp32]
         (code[-6] == 0xff && code[-5] == 0x15);             // call [rip + disp32]
#else
  if (address < state.code[0].low + 4) return false;
  std::uint32_t instruction;
  std::memcpy(&instruction, reinterpret_cast<const void*>(address - 4), sizeof instruction);
  return (instruction & 0xfc000000U) == 0x94000000U ||  // bl
         (instruction & 0xfffffc1fU) == 0xd63f0000U;    // blr
#endif
}

// A word holding a return address into our own code, just after a call.
UNINSTRUMENTED bool isOwnReturn(const WalkState& state, const StackWindow&, std::uintptr_t at) {
  const std::uintptr_t word = *reinterpret_cast<const std::uintptr_t*>(at);
  return inOwnCode(state, word - 1) && followsCall(state, word);
}

// A frame record: a link further up the stack, then a return into loaded code.
UNINSTRUMENTED bool isFrameRecord(const WalkState& state, const StackWindow& window, std::uintptr_t at) {
  const std::uintptr_t link = *reinterpret_cast<const std::uintptr_t*>(at);
  if (link <= at || link > window.limit - kRecordSize || !mayReadRecord(state, window, at, window.sp)) return false;
  return inCode(state, reinterpret_cast<const std::uintptr_t*>(at)[1] - 1);
}

// The first stack word from `from` upward (at most 8 KiB) that `matches`;
// its address, or 0.
UNINSTRUMENTED std::uintptr_t scanStack(const WalkState& state, const StackWindow& window, std::uintptr_t from,
                                        bool (*matches)(const WalkState&, const StackWindow&, std::uintptr_t)) {
  constexpr std::uintptr_t kWord = sizeof(std::uintptr_t);
  constexpr std::uintptr_t kScanBytes = 8 * 1024;
  const std::uintptr_t pageMask = ~(state.pageSize - 1);
  from = (from + kWord - 1) & ~(kWord - 1);
  if (from < window.sp || from >= window.limit) return 0;
  const std::uintptr_t end = window.limit - from < kScanBytes ? window.limit : from + kScanBytes;
  std::uintptr_t probedPage = 0;
  for (std::uintptr_t at = from; at + kWord <= end; at += kWord) {
    if (window.probe && (at & pageMask) != probedPage) {
      if (!probeReadable(state, at & pageMask, 1)) return 0;
      probedPage = at & pageMask;
    }
    if (matches(state, window, at)) return at;
  }
  return 0;
}

// A leaf in a library built without frame pointers leaves that register
// meaningless. The chain is picked up again at our own code: the innermost
// return address into it that follows a call, then the first frame record
// above it.
UNINSTRUMENTED std::uintptr_t resumeInOwnCode(const WalkState& state, const StackWindow& window, std::uintptr_t* frames,
                                              std::uint32_t& depth) {
  const std::uintptr_t slot = scanStack(state, window, window.sp, isOwnReturn);
  if (slot == 0) return 0;
  frames[depth++] = *reinterpret_cast<const std::uintptr_t*>(slot) - 1;
  return scanStack(state, window, slot + sizeof(std::uintptr_t), isFrameRecord);
}

// The interrupted instruction, then the return addresses along the frame
// pointer chain. Every link is checked before it is read: aligned, above
// the last one, and inside the interrupted stack.
UNINSTRUMENTED std::uint32_t captureStack(const WalkState& state, const ucontext_t& context, std::uintptr_t* frames) {
#if defined(__x86_64__)
  const auto pc = static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_RIP]);
  auto fp = static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_RBP]);
  const auto sp = static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  const auto pc = static_cast<std::uintptr_t>(context.uc_mcontext.pc);
  auto fp = static_cast<std::uintptr_t>(context.uc_mcontext.regs[29]);
  const auto sp = static_cast<std::uintptr_t>(context.uc_mcontext.sp);
#else
  (void)state;
  (void)context;
  (void)frames;
  return 0;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  const std::uintptr_t top = interruptedStackTop(state, context, sp);
  StackWindow window{sp, top, false};
  if (top == 0) {
    window.limit = sp > UINTPTR_MAX - kMaxStackSpan ? UINTPTR_MAX : sp + kMaxStackSpan;
    window.probe = true;
  }
  std::uint32_t depth = 0;
  frames[depth++] = pc;
  if (!inOwnCode(state, pc)) fp = resumeInOwnCode(state, window, frames, depth);
  std::uintptr_t lowest = sp;
  while (depth < kMaxStackDepth && mayReadRecord(state, window, fp, lowest)) {
    const auto* record = reinterpret_cast<const std::uintptr_t*>(fp);
    const std::uintptr_t returnAddress = record[1];
    if (returnAddress == 0) break;
    frames[depth++] = returnAddress - 1;
    lowest = fp + kRecordSize;
    fp = record[0];
  }
  return depth;
#endif
}

}  // namespace

StackWalker::StackWalker() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    state_.probeRead = fds[0];
    state_.probeWrite = fds[1];
  }
  if (long pageSize = ::sysconf(_SC_PAGESIZE); pageSize > 0) state_.pageSize = static_cast<std::uintptr_t>(pageSize);
  state_.starter = pthread_self();
  state_.starterStackTop = stackTopOf(state_.starter);
  dl_iterate_phdr(collectCode, &state_);
}

StackWalker::~StackWalker() {
  for (int fd : {state_.probeRead, state_.probeWrite}) {
    if (fd >= 0) ::close(fd);
  }
}

std::uint32_t StackWalker::capture(const ucontext_t& context, std::uintptr_t* frames) const {
  return captureStack(state_, context, frames);
}

}  // namespace fgload
